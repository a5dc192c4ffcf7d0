// Fixed runtime-type inventory and the legacy mirror rows.
// clang-format off
#pragma once

namespace tprch {

// Holds two compile-time string tables that describe the same runtime types from two sides. k_inv
// has one row per type with its status, client, legacy classes and notes; k_mirror has one row per
// legacy class with its capability bits and UWP position. They join on the runtime type string,
// the first column of k_inv and rt in k_mirror, so a spelling change has to be made in both. The
// join is not one to one: REALDEBRID has two mirror rows, and five inventory types have none.
// InvRow columns are reached by index, and absent values are empty strings, not null.
struct InvRow { const char* f[9]; };

// Columns by index are type, status, client, row number, legacy class, abilities, two flags and
// notes. Numbers are text because a cell can hold two, as SMB2 does with 45+47. The letters L, S
// and D correspond to the bits 0x01, 0x02 and 0x04 in k_mirror; validate has no letter, so JACKETT
// is empty here and 0x20 there. The first flag is 1 where a legacy class is named, the second
// where the type's mirror rows have a uwp of 0 or more. With the size fixed at 33, an extra row
// fails to compile, while a removed one leaves null pointers at the end.
constexpr InvRow k_inv[33] = {
  {{"ALLDEBRID", "ported", "quorvane-tarvelplayer-alldebrid-client", "50", "ALLDEBRIDRuntimeConfigHandler", "LSD", "1", "1", "debrid; boundary tpdebrid_handler == tprch_handler shape"}},
  {{"REALDEBRID", "ported", "quorvane-tarvelplayer-real-debrid-client", "51", "AppREALDEBRIDRuntimeConfigHandler+REALDEBRIDRuntimeConfigHandler", "LSD", "1", "1", "two classes share the type: App* (OAuth device flow, validate only) then Std* (list/stream/download)"}},
  {{"Premiumize", "ported", "quorvane-tarvelplayer-premiumize-client", "52", "PremiumizeRuntimeConfigHandler", "LSD", "1", "1", "mixed case is the legacy string"}},
  {{"DEBRIDLINK", "ported", "quorvane-tarvelplayer-debrid-link-client", "53", "", "", "0", "0", "new in 2027: DebridLinkFolderFileAccesssor existed but was never registered"}},
  {{"JELLYFIN", "ported", "quorvane-tarvelplayer-jellyfin-client", "55", "JELLYFINRuntimeConfigHandler", "LS", "1", "0", "not registered on UWP"}},
  {{"EMBY", "ported", "quorvane-tarvelplayer-emby-client", "56", "EMBYRuntimeConfigHandler", "LS", "1", "0", "not registered on UWP"}},
  {{"ONEDRIVE", "ported", "quorvane-tarvelplayer-onedrive-graph-client", "57", "ONEDRIVERuntimeConfigHandler", "LS", "1", "1", ""}},
  {{"ONEDRIVEB", "alias", "quorvane-tarvelplayer-onedrive-graph-client", "57", "ONEDRIVEBRuntimeConfigHandler", "LS", "1", "1", "alias -> ONEDRIVE; read-only compat, deprecated 2026-07-21; key RefreshToken (not refresh_token)"}},
  {{"SYNOLOGY", "ported", "quorvane-tarvelplayer-synology-dsm-client", "58", "SynologyRuntimeConfigHandler", "D", "1", "1", "legacy only downloads (DownloadStation); 2027 adds list"}},
  {{"IPTV", "ported", "quorvane-tarvelplayer-iptv-m3u-source-client", "59", "IPTVRuntimeConfigHandler", "L", "1", "1", ""}},
  {{"PODCASTS", "ported", "quorvane-tarvelplayer-podcast-rss-source-client", "60", "PODCASTSRuntimeConfigHandler", "L", "1", "1", ""}},
  {{"DynamicAccesssor", "ported", "quorvane-tarvelplayer-dynamic-accessor-client", "61", "DynamicRuntimeConfigHandler", "L", "1", "1", "triple-s is load-bearing; tpimdb /api/DynamicAccesssor/* 404s (AAAController:1198)"}},
  {{"ASPNET", "ported", "quorvane-tarvelplayer-aspnet-directory-listing-client", "62", "ASPNETRuntimeConfigHandler", "L", "1", "1", ""}},
  {{"WebDAV", "ported", "quorvane-tarvelplayer-webdav-client", "14", "WebDAVRuntimeConfigHandler", "LS", "1", "1", "mixed case is the legacy string"}},
  {{"TPFS", "ported", "quorvane-tarvelplayer-tpfs-http-file-client", "33", "TPFSRuntimeConfigHandler", "L", "1", "1", ""}},
  {{"TPMS", "ported", "quorvane-tarvelplayer-tpms-v3-tcp-media-client", "35", "TPMSRuntimeConfigHandler", "LS", "1", "1", ""}},
  {{"NFS", "ported", "quorvane-tarvelplayer-nfs-v3-file-client", "37", "NFSRuntimeConfigHandler", "L", "1", "1", ""}},
  {{"FTP", "ported", "quorvane-tarvelplayer-ftp-file-client", "39", "FTPRuntimeConfigHandler", "L", "1", "1", ""}},
  {{"SFTP", "ported", "quorvane-tarvelplayer-sftp-file-client", "41", "SFTPRuntimeConfigHandler", "L", "1", "1", ""}},
  {{"SMB2", "ported", "quorvane-tarvelplayer-smb-v2-file-client+smb-v3-file-client", "45+47", "SMB2RuntimeConfigHandler", "L", "1", "1", "one legacy type, two C repos: dialect negotiated (2.x -> row 45, 3.x -> row 47)"}},
  {{"SMBCIFS", "ported", "quorvane-tarvelplayer-smb-v1-cifs-file-client", "43", "SMBCIFSRuntimeConfigHandler", "LS", "1", "1", "SMB1; only with user consent"}},
  {{"JACKETT", "ported", "quorvane-tarvelplayer-indexer-client", "16", "JackettRuntimeConfigHandler", "", "1", "1", "indexer, not a source: validate only"}},
  {{"SONARR", "ported", "quorvane-tarvelplayer-indexer-client", "16", "SONARRRuntimeConfigHandler", "", "1", "1", "indexer, not a source: validate only"}},
  {{"RADARR", "ported", "quorvane-tarvelplayer-indexer-client", "16", "RADARRRuntimeConfigHandler", "", "1", "1", "indexer, not a source: validate only"}},
  {{"ARIA2", "ported", "quorvane-tarvelplayer-aria2-rpc", "15", "ARIA2RuntimeConfigHandler", "D", "1", "1", "download target; Config value is a JSON string holding the secret"}},
  {{"DEBRIDSETTINGS", "settings-only", "quorvane-tarvelplayer-runtime-config-handler-registry", "54", "DebridServiceSettingsRuntimeConfigHandler", "", "1", "1", "builtin: validate round-trips; list -> E_NOTSUPPORTED"}},
  {{"MEDIASERVERSETTINGS", "settings-only", "quorvane-tarvelplayer-runtime-config-handler-registry", "54", "MediaServerSettingsRuntimeConfigHandler", "", "1", "0", "builtin: validate round-trips; list -> E_NOTSUPPORTED"}},
  {{"EXTDOC", "not-ported", "", "", "EXTDOCRuntimeConfigHandler", "D", "1", "0", "local file download to a folder: platform file API, app-side"}},
  {{"KEYVAULT", "not-ported", "", "", "KeyVaultRuntimeConfigHandler", "", "1", "1", "a credential vault UI record, not a source"}},
  {{"TPRC", "app-side", "quorvane-tarvelplayer-remote-control-protocol", "21", "", "L", "0", "0", "no IRuntimeConfigHandler: inline in Class1:1479 / AI:2012 (TPRCPlaylistFolder)"}},
  {{"DROPBOX", "app-side", "quorvane-tarvelplayer-dropbox-client", "29", "", "L", "0", "0", "no IRuntimeConfigHandler: inline in Class1:1487; should become a tprch handler"}},
  {{"DLNA", "app-side", "quorvane-tarvelplayer-dlna-upnp-media-client", "31", "", "L", "0", "0", "no IRuntimeConfigHandler: inline in Class1:1525; should become a tprch handler"}},
  {{"AITRANSCRIBE", "not-ported", "", "", "", "", "0", "0", "speech-transcription server record (ServerAccessURL); not a source"}},
};

// One legacy class and what it could do. caps is a sum of single bits: 0x01 list, 0x02 stream_url,
// 0x04 download and 0x20 validate, the same bits the handler records in the tests carry. So 0x27
// means all four, and 0x24 means validate plus download. uwp is a zero-based position among the
// classes registered on UWP, with -1 for a class that is not registered there, so code that
// indexes by it has to test for -1 first.
struct MirrorRow { const char* cls; const char* rt; unsigned caps; int uwp; };

// The uwp values run from 0 to 24 without a gap, in the order of the rows, skipping the four rows
// marked -1: 25 plus 4 gives the 29 rows. Inserting a UWP class in the middle therefore means
// renumbering the rows after it. REALDEBRID appears twice, first as the App class with 0x20 at
// position 1, then as the full handler with 0x27 at 16, so a search by rt that stops at the first
// hit sees only validate. The class string, not rt, is unique here.
constexpr MirrorRow k_mirror[29] = {
  {"ALLDEBRIDRuntimeConfigHandler", "ALLDEBRID", 0x27, 0},
  {"AppREALDEBRIDRuntimeConfigHandler", "REALDEBRID", 0x20, 1},
  {"ARIA2RuntimeConfigHandler", "ARIA2", 0x24, 2},
  {"ASPNETRuntimeConfigHandler", "ASPNET", 0x21, 3},
  {"DebridServiceSettingsRuntimeConfigHandler", "DEBRIDSETTINGS", 0x20, 4},
  {"DynamicRuntimeConfigHandler", "DynamicAccesssor", 0x21, 5},
  {"EMBYRuntimeConfigHandler", "EMBY", 0x23, -1},
  {"EXTDOCRuntimeConfigHandler", "EXTDOC", 0x04, -1},
  {"FTPRuntimeConfigHandler", "FTP", 0x21, 6},
  {"IPTVRuntimeConfigHandler", "IPTV", 0x21, 7},
  {"JackettRuntimeConfigHandler", "JACKETT", 0x20, 8},
  {"JELLYFINRuntimeConfigHandler", "JELLYFIN", 0x23, -1},
  {"KeyVaultRuntimeConfigHandler", "KEYVAULT", 0x20, 9},
  {"MediaServerSettingsRuntimeConfigHandler", "MEDIASERVERSETTINGS", 0x20, -1},
  {"NFSRuntimeConfigHandler", "NFS", 0x21, 10},
  {"ONEDRIVEBRuntimeConfigHandler", "ONEDRIVEB", 0x23, 11},
  {"ONEDRIVERuntimeConfigHandler", "ONEDRIVE", 0x03, 12},
  {"PODCASTSRuntimeConfigHandler", "PODCASTS", 0x21, 13},
  {"PremiumizeRuntimeConfigHandler", "Premiumize", 0x27, 14},
  {"RADARRRuntimeConfigHandler", "RADARR", 0x20, 15},
  {"REALDEBRIDRuntimeConfigHandler", "REALDEBRID", 0x27, 16},
  {"SFTPRuntimeConfigHandler", "SFTP", 0x21, 17},
  {"SMB2RuntimeConfigHandler", "SMB2", 0x21, 18},
  {"SMBCIFSRuntimeConfigHandler", "SMBCIFS", 0x23, 19},
  {"SONARRRuntimeConfigHandler", "SONARR", 0x20, 20},
  {"TPFSRuntimeConfigHandler", "TPFS", 0x21, 21},
  {"TPMSRuntimeConfigHandler", "TPMS", 0x23, 22},
  {"SynologyRuntimeConfigHandler", "SYNOLOGY", 0x24, 23},
  {"WebDAVRuntimeConfigHandler", "WebDAV", 0x23, 24},
};

}  // namespace tprch
