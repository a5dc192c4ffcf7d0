/*
 * Checks how a media source's kind, address, folder and credentials become a canonical runtime
 * type and a JSON settings document. Kind names are tested first, since `buildSettingsJSON` picks
 * the fields of the document by that type. The settings table then compares complete documents,
 * and the last test checks that the `MediaSource` constructors produce the same results and that
 * equality and hashing tell sources apart.
 */
#include "media_source.h"
#include "tp_json_helpers.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace tpshell;

namespace {

// Text that does not parse gives an empty map, so a broken document shows up as a failed lookup in
// the test instead of an access to a missing value.
QVariantMap doc(const std::string& json) { return tpJSONObject(QString::fromStdString(json)).value_or(QVariantMap()); }

}  // namespace

TEST(ProtocolKinds, CanonicalRuntimeTypes) {
  // Each pair is input and expected result. Known aliases match with case and surrounding white
  // space ignored, as "\tSmb3\n" shows, while an unknown name such as "Ftp" keeps its spelling.
  const std::pair<const char*, const char*> cases[] = {
      {" smb ", "SMB2"},  {"nfsv3", "NFS"},     {"webdav", "WebDAV"}, {"WebDav", "WebDAV"}, {"upnp", "DLNA"},
      {"rss", "PODCASTS"}, {"tpms3", "TPMS"},   {"m3u", "IPTV"},      {"\tSmb3\n", "SMB3"}, {"", "TPFS"},
      {"   ", "   "},     {"Ftp", "Ftp"},      {"jellyfin", "JELLYFIN"}, {"podcast", "PODCASTS"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(canonicalRuntimeType(in), want) << "'" << in << "'";
  EXPECT_EQ(protocolKindFromRaw("WebDAV"), ProtocolKind::webdav);
  // The raw lookup is exact, so neither another case nor another spelling matches.
  // `protocolKindFrom` accepts aliases such as "m3u" and falls back to `tpfs` for a name it does
  // not know.
  EXPECT_EQ(protocolKindFromRaw("WEBDAV"), std::nullopt);
  EXPECT_EQ(protocolKindFromRaw("smb2"), std::nullopt);
  EXPECT_EQ(protocolKindFrom("ftp"), ProtocolKind::tpfs);
  EXPECT_EQ(protocolKindFrom("m3u"), ProtocolKind::iptv);
  ASSERT_EQ(allProtocolKinds().size(), 12u);
  // Every raw value must be a fixed point of the canonical form; otherwise a stored type would
  // change its kind when it is read again.
  for (ProtocolKind k : allProtocolKinds()) EXPECT_EQ(protocolKindFromRaw(canonicalRuntimeType(rawValue(k))), k);
}

TEST(SourceSettings, DocumentsByKind) {
  struct Case {
    const char* what;
    const char *rt, *name, *url, *folder, *user, *pass;
    // Without a key the document has no ServerKey field at all.
    std::optional<std::string> key;
    std::string want;  // the whole document
  };
  // The comparison is on text, so the order of the keys (sorted by byte value), the escaped
  // slashes and the absence of spaces all count. A new field must be inserted at its sorted place
  // in each document that gains it.
  const Case cases[] = {
      {"tpfs https", "TPFS", "", "  https://h:8443/x  ", "", "", "", "k3y",
       R"({"FullUrl":"https:\/\/h:8443\/x","Name":"TPFS","RuntimeType":"TPFS","ServerKey":"k3y","ServerPort":8443,"ServerUrl":"https:\/\/h:8443\/x","UseHttps":true})"},
      {"smb path and folder", "smb", "NAS", "smb://nas/media", "/films/", "", "", std::nullopt,
       R"({"Folder":"\/films\/","HostName":"nas","Name":"NAS","Password":"","Path":"media\/films","RuntimeType":"SMB2","ServerUrl":"smb:\/\/nas\/media","UseHttps":false,"UserName":""})"},
      {"sftp defaults", "SFTP", "s", "sftp://host", "", "u", "p", std::nullopt,
       R"({"HostName":"host","Name":"s","Password":"p","Path":"\/","RuntimeType":"SFTP","ServerPort":22,"ServerUrl":"sftp:\/\/host","UseHttps":false,"UserName":"u"})"},
      {"nfs root folder", "nfs", "n", "nfs://box/export", "/", "u", "p", std::nullopt,
       // The ids of the user running the player (0 and 0 for root).
       R"({"Folder":"\/","GroupID":)" + std::to_string(getgid()) +
           R"(,"HostName":"box","Name":"n","RuntimeType":"NFS","ServerUrl":"nfs:\/\/box\/export","UseHttps":false,"UserID":)" +
           std::to_string(getuid()) + "}"},
      {"tpms address and port", "TPMS", "", "192.168.1.9:3321", "", "", "", std::nullopt,
       R"({"Host":"192.168.1.9","Name":"TPMS","Port":3321,"RuntimeType":"TPMS"})"},
      {"tpms address alone", "tpms", "box", "192.168.1.9", "", "", "", std::nullopt,
       R"({"Host":"192.168.1.9","Name":"box","Port":3320,"RuntimeType":"TPMS"})"},
      {"tpms url", "tpms", "", "tpms://media.lan:4000", "", "", "", std::nullopt,
       R"({"Host":"media.lan","Name":"TPMS","Port":4000,"RuntimeType":"TPMS"})"},
      {"jellyfin apikey user", "jellyfin", "j", "http://h:8096", "", "ApiKey", "secret", std::nullopt,
       R"({"APIKey":"secret","FullUrl":"http:\/\/h:8096","Name":"j","RuntimeType":"JELLYFIN","ServerPort":8096,"ServerUrl":"http:\/\/h:8096","UseHttps":false})"},
      {"dlna folder prefix", "upnp", "d", "http://10.0.0.2:8200/desc.xml", "DLNA://uuid:abc/", "", "", std::nullopt,
       R"({"Folder":"DLNA:\/\/uuid:abc\/","Location":"http:\/\/10.0.0.2:8200\/desc.xml","Name":"d","RuntimeType":"DLNA","ServerPort":8200,"ServerUrl":"http:\/\/10.0.0.2:8200\/desc.xml","UDN":"uuid:abc","UseHttps":false})"},
      {"webdav", "webdav", "w", "https://dav.lan/media", "", "u", "", std::nullopt,
       R"({"Name":"w","Path":"\/media","RuntimeType":"WebDAV","ServerUrl":"https:\/\/dav.lan\/media","UseHttps":true,"UserName":"u"})"},
      {"iptv", "m3u", "tv", "http://h/list.m3u", "", "", "", std::nullopt,
       R"({"FullUrl":"http:\/\/h\/list.m3u","Name":"tv","RuntimeType":"IPTV","ServerUrl":"http:\/\/h\/list.m3u","URL":"http:\/\/h\/list.m3u","UseHttps":false})"},
      {"unknown kind", "ftp", "f", "ftp://h/", "", "", "", std::nullopt,
       R"({"FullUrl":"ftp:\/\/h\/","Name":"f","RuntimeType":"ftp","ServerUrl":"ftp:\/\/h\/","UseHttps":false})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(buildSettingsJSON(c.rt, c.name, c.url, c.folder, c.user, c.pass, c.key), c.want) << c.what;
  // A server address that is no URL takes the fallbacks.
  auto smb = doc(buildSettingsJSON("SMB3", "x", "not a url", "/share/", "", "", std::nullopt));
  // The whole text becomes the host name, and the path comes from the folder alone, with its outer
  // slashes removed.
  EXPECT_EQ(smb.value("HostName").toString(), "not a url");
  EXPECT_EQ(smb.value("Path").toString(), "share");
  // With no scheme to judge by, the field is left out rather than set to false.
  EXPECT_FALSE(smb.contains("UseHttps"));
}

TEST(MediaSource, ConstructorsAndEquality) {
  MediaSource s("id1", "NAS", "smb", "smb://nas/media", "", "", "", std::nullopt, "");
  EXPECT_EQ(s.runtimeType, "SMB2");
  // The alias is made canonical before the document is built, so "smb" and "SMB2" lead to
  // identical settings.
  EXPECT_EQ(s.settingsJSON, buildSettingsJSON("SMB2", "NAS", "smb://nas/media", "", "", "", std::nullopt));
  // A settings document passed in is kept as it is, even though it has none of the fields that
  // would have been built.
  MediaSource given("id1", "NAS", "smb", "smb://nas/media", "", "", "", std::nullopt, std::string("{\"keep\":1}"));
  EXPECT_EQ(given.settingsJSON, "{\"keep\":1}");

  // The short form takes id, name, address and key. It fixes the type to TPFS, leaves folder and
  // credentials empty, and the key must still reach the built settings.
  MediaSource t("id2", "Home", "http://127.0.0.1:3323", std::string("k"));
  EXPECT_EQ(t.runtimeType, "TPFS");
  EXPECT_TRUE(t.folder.empty() && t.userName.empty() && t.password.empty());
  EXPECT_EQ(tpStr(doc(t.settingsJSON).value("ServerKey")), QString("k"));

  // An absent key and an empty one are different sources.
  MediaSource a("id", "n", "TPFS", "http://h", "", "", "", std::nullopt, std::string("{}"));
  MediaSource b("id", "n", "TPFS", "http://h", "", "", "", std::string(""), std::string("{}"));
  EXPECT_NE(a, b);
  // A hash need not differ for unequal objects in general; this pins that the presence of a key
  // goes into it.
  EXPECT_NE(std::hash<MediaSource>{}(a), std::hash<MediaSource>{}(b));
  EXPECT_EQ(a, MediaSource(a));
}
