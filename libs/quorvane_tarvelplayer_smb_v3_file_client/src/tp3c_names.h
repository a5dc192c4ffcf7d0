/* One set of sources builds two variants. TPSMBC_SMB2_ONLY selects the SMB-2-only
   one: its internal names carry tpc_ instead of tp3c_, its environment variables
   TPSMBC_ instead of TPSMB3C_, and everything of SMB 3 is left out. */
#ifndef TP3C_NAMES_H
#define TP3C_NAMES_H

#ifdef TPSMBC_SMB2_ONLY
/* Adjacent string literals are joined by the compiler, so the argument has to be a literal:
   TP3C_ENV("DUMP") becomes "TPSMBC_DUMP" here and "TPSMB3C_DUMP" in the other variant. A pointer
   variable would not compile. */
#define TP3C_ENV(name) "TPSMBC_" name
/* The renames work on whole tokens after this header has been read. A source that declares or
   calls one of these names without seeing the header first keeps the old spelling and fails to
   link against those that did see it. This name has no tp3c_ prefix to replace, so it gains tpc_
   instead. */
#define hdr_build tpc_hdr_build
#define tp3c_addr tpc_addr
#define tp3c_b64dec tpc_b64dec
#define tp3c_b64enc tpc_b64enc
/* Replacing tp3c_buf does not touch longer names that begin with it, because the preprocessor
   matches complete identifiers. That is why tp3c_buf_byte and its neighbours each need a line, and
   why a new internal name needs one too. */
#define tp3c_buf tpc_buf
#define tp3c_buf_byte tpc_buf_byte
#define tp3c_buf_free tpc_buf_free
#define tp3c_buf_printf tpc_buf_printf
#define tp3c_buf_put tpc_buf_put
#define tp3c_buf_str tpc_buf_str
#define tp3c_casecmp tpc_casecmp
#define tp3c_cidr tpc_cidr
#define tp3c_cidr_match tpc_cidr_match
#define tp3c_cidr_parse tpc_cidr_parse
#define tp3c_cipher_keys tpc_cipher_keys
#define tp3c_ct_equal tpc_ct_equal
#define tp3c_decrypt_frame tpc_decrypt_frame
#define tp3c_encrypt_frame tpc_encrypt_frame
#define tp3c_error tpc_error
#define tp3c_fail tpc_fail
#define tp3c_fnv1a64 tpc_fnv1a64
#define tp3c_glob_match tpc_glob_match
#define tp3c_hdr tpc_hdr
#define tp3c_hdr_parse tpc_hdr_parse
#define tp3c_hex_decode tpc_hex_decode
#define tp3c_hex_encode tpc_hex_encode
#define tp3c_hmac256 tpc_hmac256
/* Types are renamed by the same plain macros as functions, so a declaration, a cast and a sizeof
   all change together. Text inside string literals stays as written. */
#define tp3c_hmac256_ctx tpc_hmac256_ctx
#define tp3c_hmac256_final tpc_hmac256_final
#define tp3c_hmac256_init tpc_hmac256_init
#define tp3c_hmac256_update tpc_hmac256_update
#define tp3c_hmac512 tpc_hmac512
#define tp3c_hmac512_ctx tpc_hmac512_ctx
#define tp3c_hmac512_final tpc_hmac512_final
#define tp3c_hmac512_init tpc_hmac512_init
#define tp3c_hmac512_update tpc_hmac512_update
#define tp3c_hmacmd5 tpc_hmacmd5
#define tp3c_hmacmd5_ctx tpc_hmacmd5_ctx
#define tp3c_hmacmd5_final tpc_hmacmd5_final
#define tp3c_hmacmd5_init tpc_hmacmd5_init
#define tp3c_hmacmd5_update tpc_hmacmd5_update
#define tp3c_ip_equal tpc_ip_equal
#define tp3c_ip_format tpc_ip_format
#define tp3c_ip_is_loopback tpc_ip_is_loopback
#define tp3c_ip_parse tpc_ip_parse
#define tp3c_kdf3_0_ctr_hmacsha256 tpc_kdf3_0_ctr_hmacsha256
#define tp3c_kdf_ctr_hmacsha256 tpc_kdf_ctr_hmacsha256
#define tp3c_kdf_ctr_hmacsha256_lbl tpc_kdf_ctr_hmacsha256_lbl
#define tp3c_md4 tpc_md4
#define tp3c_md5 tpc_md5
#define tp3c_ncasecmp tpc_ncasecmp
#define tp3c_ntlm_build_type1 tpc_ntlm_build_type1
#define tp3c_ntlm_build_type3 tpc_ntlm_build_type3
#define tp3c_ntlm_challenge tpc_ntlm_challenge
#define tp3c_ntlm_hashes tpc_ntlm_hashes
#define tp3c_ntlm_hashes_dom tpc_ntlm_hashes_dom
#define tp3c_ntlm_parse_type2 tpc_ntlm_parse_type2
#define tp3c_ntlm_set_server_challenge tpc_ntlm_set_server_challenge
#define tp3c_ntlm_verify_type3 tpc_ntlm_verify_type3
#define tp3c_ntstatus_name tpc_ntstatus_name
#define tp3c_pat_check tpc_pat_check
#define tp3c_preauth_update tpc_preauth_update
#define tp3c_r16 tpc_r16
#define tp3c_r32 tpc_r32
#define tp3c_r64 tpc_r64
#define tp3c_random tpc_random
#define tp3c_rc4 tpc_rc4
#define tp3c_rc4_init tpc_rc4_init
#define tp3c_rc4_state tpc_rc4_state
#define tp3c_selftest_run tpc_selftest_run
/* Names without an entry, such as tp3c_net_frame or tp3c_now_ms, are left by this header with the
   same spelling in both variants. */
#define tp3c_set_error tpc_set_error
#define tp3c_sha256 tpc_sha256
#define tp3c_sha256_ctx tpc_sha256_ctx
#define tp3c_sha256_final tpc_sha256_final
#define tp3c_sha256_init tpc_sha256_init
#define tp3c_sha256_update tpc_sha256_update
#define tp3c_sha512 tpc_sha512
#define tp3c_sha512_ctx tpc_sha512_ctx
#define tp3c_sha512_final tpc_sha512_final
#define tp3c_sha512_init tpc_sha512_init
#define tp3c_sha512_update tpc_sha512_update
#define tp3c_sign_frame tpc_sign_frame
#define tp3c_signing_key tpc_signing_key
#define tp3c_spnego_unwrap_resp tpc_spnego_unwrap_resp
#define tp3c_spnego_wrap_type1 tpc_spnego_wrap_type1
#define tp3c_spnego_wrap_type3 tpc_spnego_wrap_type3
#define tp3c_utf16_to_utf8 tpc_utf16_to_utf8
#define tp3c_utf8_to_utf16le tpc_utf8_to_utf16le
#define tp3c_verify_frame tpc_verify_frame
#define tp3c_vpath tpc_vpath
#define tp3c_w16 tpc_w16
#define tp3c_w32 tpc_w32
#define tp3c_w64 tpc_w64
#define tp3c_wipe tpc_wipe
#define tp3c_wire_state tpc_wire_state
#define tp3c_ws_bind tpc_ws_bind
#define tp3c_ws_current tpc_ws_current
#else
/* Without TPSMBC_SMB2_ONLY this prefix is the sole definition made here, and the internal names
   stand as the sources spell them. */
#define TP3C_ENV(name) "TPSMB3C_" name
#endif

#endif
