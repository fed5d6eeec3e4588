/*
 * Keeps one sample of each listed message kind in matching forms and hands out the sample, or its
 * bytes, by message name. golden() scans the constant table, and goldenBytes() feeds the hex
 * column of the entry it finds to bytesFromHex(). Nothing here changes at run time, and the inline
 * definitions let several test sources include the header without clashing at link time. An edit
 * to a message has to be made in the text, hex and raw columns together, since nothing here checks
 * them against one another.
 */
#pragma once
// Golden wire bytes of every plexo schema message kind, shared by the schema and wrapper tests.
// "hex" is the output of `protoc --encode` (libprotoc 3.21) of "text"; "raw" is the output of
// `protoc --decode_raw` of "hex", whitespace collapsed, checked by hand against the field tables.
#include <string>
#include <string_view>

namespace tenvik::protocol::test {

// The members point at string literals, which live as long as the program, so the table can be
// constexpr and references to its entries may be kept.
struct WireGolden {
  const char* type;  // message name inside package tenvik.pb
  const char* text;  // protobuf text format
  // Two lower-case digits a byte, with zero bytes written out as 00. In the JID entry 0a016b is
  // tag 0a (field 1, length-delimited), length 1 and the letter k.
  const char* hex;   // serialised bytes
  // Without the schema an enum shows as its number and nested bytes are guessed at: the host h1 is
  // 68 31, which also reads as field 13 with varint 49, so Status prints 13: 49 in its place.
  const char* raw;   // field numbers and values as the schema-free decoder prints them
};

// JID has to stay first, because golden() falls back to index 0. Some entries pin down edge cases:
// varint -1 takes ten bytes and prints as 18446744073709551615, a field set to its default is
// still written (is_roam: false is 48 00), the doubles 4 and 3 lie low byte first, and
// CommUnreadUL has no bytes.
inline constexpr WireGolden kWireGolden[] = {
    {"JID",
     "app_key: \"k\" name: \"u\" domain: \"d.io\" client_resource: \"r\"",
     "0a016b1201751a04642e696f220172",
     "1: \"k\" 2: \"u\" 3: \"d.io\" 4: \"r\""},
    {"KeyValue",
     "key: \"n\" type: INT varint_value: -1",
     "0a016e100218ffffffffffffffffff01",
     "1: \"n\" 2: 2 3: 18446744073709551615"},
    {"Meta",
     "id: 4096 from { name: \"a\" } to { name: \"b\" domain: \"d\" } timestamp: 1700000000000 ns: CHAT payload: \"\\010\\001\" routetype: ROUTE_DIRECT ext { key: \"x\" type: STRING string_value: \"y\" } meta: \"{}\" directed_users: \"b\" directed_users: \"c\"",
     "08802012031201611a061201621a01642080d095ffbc31280132020801380242080a017810073201794a027b7d520162520163",
     "1: 4096 2 { 2: \"a\" } 3 { 2: \"b\" 3: \"d\" } 4: 1700000000000 5: 1 6 { 1: 1 } 7: 2 8 { 1: \"x\" 2: 7 6: \"y\" } 9: \"{}\" 10: \"b\" 10: \"c\""},
    {"Plexo",
     "version: PLEXO_V1 guid { app_key: \"k\" name: \"u\" } compress_algorimth: 1 command: PROVISION encrypt_type: ENCRYPT_AES_GCM encrypt_key: \"K\" tag: \"T\" iv: \"I\" payload: \"P\"",
     "080012060a016b120175200140034a0150580362014b6a0154720149",
     "1: 0 2 { 1: \"k\" 2: \"u\" } 4: 1 8: 3 9: \"P\" 11: 3 12: \"K\" 13: \"T\" 14: \"I\""},
    {"CommSyncUL",
     "meta { id: 256 ns: MUC } key: 7 queue { name: \"q\" } is_roam: true last_full_roam_key: 9 roam_config { is_positive: true pull_number: 20 }",
     "0a05088002280210071a0312017120012809320408011014",
     "1 { 1: 256 5: 2 } 2: 7 3 { 2: \"q\" } 4: 1 5: 9 6 { 1: 1 2: 20 }"},
    {"CommSyncDL",
     "status { error_code: OK } meta_id: 1 server_id: 2 metas { id: 3 ns: NOTIFY payload: \"{}\" } metas { id: 4 } next_key: 5 queue { name: \"q\" } is_last: true timestamp: 6 is_roam: false",
     "0a0208001001180222080803280532027b7d2202080428053203120171380140064800",
     "1 { 1: 0 } 2: 1 3: 2 4 { 1: 3 5: 5 6: \"{}\" } 4 { 1: 4 } 5: 5 6 { 2: \"q\" } 7: 1 8: 6 9: 0"},
    {"CommNotice",
     "queue { name: \"q\" domain: \"d\" }",
     "0a061201711a0164",
     "1 { 2: \"q\" 3: \"d\" }"},
    {"CommUnreadUL",
     "",
     "",
     ""},
    {"CommUnreadDL",
     "status { error_code: OK reason: \"ok\" } unread { queue { name: \"a\" } n: 2 } unread { queue { name: \"b\" } n: 0 } timestamp: 8",
     "0a06080012026f6b12070a03120161100212070a0312016210001808",
     "1 { 1: 0 2: \"ok\" } 2 { 1 { 2: \"a\" } 2: 2 } 2 { 1 { 2: \"b\" } 2: 0 } 3: 8"},
    {"Status",
     "error_code: REDIRECT reason: \"go\" redirect_info { host: \"h1\" port: 5222 } redirect_info { host: \"h2\" }",
     "08051202676f1a070a02683110e6281a040a026832",
     "1: 5 2: \"go\" 3 { 1 { 13: 49 } 2: 5222 } 3 { 1 { 13: 50 } }"},
    {"Provision",
     "os_type: OS_LINUX version: \"1.0\" compress_type: COMPRESS_ZLIB encrypt_type: ENCRYPT_AES_GCM status { error_code: OK } device_uuid: \"uuid\" is_manual_login: true password: \"pw\" device_name: \"dev\" resource: \"res\" app_id: \"app\" service_id: \"svc\" action_version: \"v3.0\" auth_token: \"{\\\"token\\\":\\\"t\\\"}\" os_custom_value: 3 session_id: \"s\" reason: \"why\"",
     "08021203312e3028013003420208004a047575696450015a02707762036465766a037265737a036170708201037376638a010476332e3092010d7b22746f6b656e223a2274227d980103a2010173aa0103776879",
     "1: 2 2: \"1.0\" 5: 1 6: 3 8 { 1: 0 } 9: \"uuid\" 10: 1 11 { 14: 119 } 12: \"dev\" 13: \"res\" 15: \"app\" 16: \"svc\" 17: \"v3.0\" 18: \"{\\\"token\\\":\\\"t\\\"}\" 19: 3 20: \"s\" 21: \"why\""},
    {"MessageBody",
     "type: CHAT from { name: \"a\" } to { name: \"b\" } contents { type: IMAGE display_name: \"p.png\" remote_path: \"https://f/1\" secret_key: \"sk\" file_length: 10 size { width: 4 height: 3 } thumbnail_secret_key: \"tsk\" } ext { key: \"e\" type: BOOL varint_value: 1 } ack_message_id: 9 msg_config { allow_group_ack: true } ack_content: \"c\" meta: \"{}\" edit_message_id: 11",
     "080112031201611a03120162223508013205702e706e673a0b68747470733a2f2f662f314202736b480a6a120900000000000010401100000000000008407a0374736b2a070a01651001180130093a0208014201634a027b7d580b",
     "1: 1 2 { 2: \"a\" } 3 { 2: \"b\" } 4 { 1: 1 6: \"p.png\" 7: \"https://f/1\" 8: \"sk\" 9: 10 13 { 1: 0x4010000000000000 2: 0x4008000000000000 } 15: \"tsk\" } 5 { 1: \"e\" 2: 1 3: 1 } 6: 9 7 { 1: 1 } 8: \"c\" 9: \"{}\" 11: 11"},
    {"MUCBody",
     "muc_id { name: \"g\" } operation: INVITE from { name: \"a\" } to { name: \"b\" } to { name: \"c\" } setting { name: \"n\" desc: \"d\" type: PUBLIC_JOIN_OPEN max_users: -1 owner: \"o\" } reason: \"r\" is_chatroom: true status { error_code: OK description: \"x\" chatroom_info: \"i\" } is_thread: true muc_parent_id { name: \"p\" } muc_name: \"m\" event_info { type: VORTA_CHANNEL ext: \"e\" } muc_member_count: 3 ext: \"x\" leave_other_rooms: true",
     "0a0312016710071a03120161220312016222031201632a160a016e120164180320ffffffffffffffffff012a016f3201723801420808001201781a0169480152031201705a016d6205080112016568037201787801",
     "1 { 2: \"g\" } 2: 7 3 { 2: \"a\" } 4 { 2: \"b\" } 4 { 2: \"c\" } 5 { 1: \"n\" 2: \"d\" 3: 3 4: 18446744073709551615 5: \"o\" } 6: \"r\" 7: 1 8 { 1: 0 2: \"x\" 3: \"i\" } 9: 1 10 { 2: \"p\" } 11: \"m\" 12 { 1: 1 2: \"e\" } 13: 3 14: \"x\" 15: 1"},
    {"RosterBody",
     "operation: ADD status { error_code: USER_ALREADY_FRIEND description: \"d\" } from { name: \"a\" } to { name: \"b\" } reason: \"hi\" roster_ver: \"v1\" bi_direction: true",
     "0802120508021201641a0312016122031201622a026869320276313801",
     "1: 2 2 { 1: 2 2: \"d\" } 3 { 2: \"a\" } 4 { 2: \"b\" } 5 { 13: 105 } 6: \"v1\" 7: 1"},
    {"StatisticsBody",
     "operation: USER_LOGIN_ANOTHER_DEVICE os: OS_OTHER version: \"1\" network: NETWORK_WIFI im_time: 5 chat_time: 6 location: \"l\" replace_device_name: \"dev\" session_id: \"s\" reason: \"r\"",
     "080210101a01312001280530063a016c42036465764a0173520172",
     "1: 2 2: 16 3: \"1\" 4: 1 5: 5 6: 6 7: \"l\" 8: \"dev\" 9: \"s\" 10: \"r\""},
};

// The golden entry for one message name; the entry of "JID" when the name is unknown.
inline const WireGolden& golden(std::string_view type) {
  for (const auto& entry : kWireGolden) {
    // The string_view compares characters rather than pointers, and the match is case-sensitive.
    if (type == entry.type) return entry;
  }
  // A caller that must tell an unknown name from JID has to compare the entry's type with the name
  // it asked for.
  return kWireGolden[0];
}

// The bytes written as lower-case hex digits in `hex`.
inline std::string bytesFromHex(std::string_view hex) {
  // Digits come before letters in ASCII, so one comparison separates them: b gives 98 - 97 + 10 =
  // 11. The caller must pass just 0-9 and a-f.
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string bytes;
  // Testing i + 1 keeps both digits of a pair in range and copes with empty input, where size() -
  // 1 would wrap around; a lone last digit is left out.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    // For 6b this is 6 * 16 + 11 = 107, the letter k.
    bytes.push_back(static_cast<char>(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
  }
  // The result may hold zero bytes, so compare it with its length and not as a C string.
  return bytes;
}

// The golden bytes of one message name.
inline std::string goldenBytes(std::string_view type) { return bytesFromHex(golden(type).hex); }

}  // namespace tenvik::protocol::test
