// Configure-time check of the update key setting: reads it with the launcher's own key reader.
// Usage: update_key_check <base64 of a minisign .pub file>. Prints why it is not a key and
// exits 1; exits 0 when the launcher will read it.
#include <cstdio>

#include "update_signature.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: update_key_check <base64 of a minisign .pub file>\n", stderr);
    return 2;
  }
  auto key = launcher_lib::updates::decode_configured_key(argv[1]);
  if (!key) {
    std::printf("%s\n", key.error().c_str());
    return 1;
  }
  return 0;
}
