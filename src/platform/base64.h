// Base64 (RFC 4648, standard alphabet, with padding).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qx {

std::string EncodeBase64(const uint8_t* data, size_t size);

// False for a text that is not canonical padded base64 (whitespace is not allowed).
bool DecodeBase64(std::string_view text, std::vector<uint8_t>* out);

}  // namespace qx
