// Multibase text codecs for CIDs: decoding in every base of the multibase
// table, encoding in the two bases CIDs are written in (base32 lower for
// CIDv1, base58btc for CIDv0). Decoding follows the reference library:
// RFC 4648 bases check their length and require zero trailing bits, the
// padded ones take any number of padded blocks, base10/36/58 keep each leading
// zero digit as a zero byte. Codes: \0 identity, 0 base2, 7 base8, 9 base10,
// f/F base16, b/B base32, c/C base32pad, v/V base32hex, t/T base32hexpad,
// h base32z, k/K base36, R base45, z base58btc, Z base58flickr, m base64,
// M base64pad, u base64url, U base64urlpad, U+1F680 base256emoji.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sorv::ipld::multibase {

// `text` starts with the base's code character. Empty when the code is unknown
// or the rest is not a valid string of that base (or not UTF-8).
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

// Bitcoin's base58 alphabet, no prefix.
std::optional<std::vector<std::uint8_t>> decode_base58btc(std::string_view text);

// RFC 4648 base32, lower case, no padding, no prefix.
void append_base32_lower(std::string& out, std::span<const std::uint8_t> bytes);
std::size_t base32_length(std::size_t byte_count);

std::string encode_base58btc(std::span<const std::uint8_t> bytes);

}  // namespace sorv::ipld::multibase
