#include "ipld/multibase.hpp"

#include "base/text.hpp"
#include "base/utf8.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace sorv::ipld::multibase {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One RFC 4648-style base: symbol values (-1 for a non-symbol) and bits per symbol.
struct BitBase {
  std::array<std::int8_t, 256> value{};
  int bits = 0;
  bool padded = false;
};

constexpr BitBase make_bit_base(std::string_view symbols, bool padded, std::string_view translate_from = {},
                                std::string_view translate_to = {}) {
  BitBase base;
  base.value.fill(-1);
  for (std::size_t i = 0; i < symbols.size(); ++i)
    base.value[static_cast<unsigned char>(symbols[i])] = static_cast<std::int8_t>(i);
  for (std::size_t i = 0; i < translate_from.size(); ++i)
    base.value[static_cast<unsigned char>(translate_from[i])] = base.value[static_cast<unsigned char>(translate_to[i])];
  int bits = 0;
  while ((std::size_t{1} << bits) < symbols.size()) ++bits;
  base.bits = bits;
  base.padded = padded;
  return base;
}

constexpr std::string_view kLower = "abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kUpper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view kHexLower = "abcdef";
constexpr std::string_view kHexUpper = "ABCDEF";

constexpr BitBase kBase2 = make_bit_base("01", false);
constexpr BitBase kBase8 = make_bit_base("01234567", false);
constexpr BitBase kBase16Lower = make_bit_base("0123456789abcdef", false, kHexUpper, kHexLower);
constexpr BitBase kBase16Upper = make_bit_base("0123456789ABCDEF", false, kHexLower, kHexUpper);
constexpr BitBase kBase32Lower = make_bit_base("abcdefghijklmnopqrstuvwxyz234567", false, kUpper, kLower);
constexpr BitBase kBase32Upper = make_bit_base("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", false, kLower, kUpper);
constexpr BitBase kBase32PadLower = make_bit_base("abcdefghijklmnopqrstuvwxyz234567", true, kUpper, kLower);
constexpr BitBase kBase32PadUpper = make_bit_base("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", true, kLower, kUpper);
constexpr BitBase kBase32HexLower =
    make_bit_base("0123456789abcdefghijklmnopqrstuv", false, kUpper.substr(0, 22), kLower.substr(0, 22));
constexpr BitBase kBase32HexUpper =
    make_bit_base("0123456789ABCDEFGHIJKLMNOPQRSTUV", false, kLower.substr(0, 22), kUpper.substr(0, 22));
constexpr BitBase kBase32HexPadLower =
    make_bit_base("0123456789abcdefghijklmnopqrstuv", true, kUpper.substr(0, 22), kLower.substr(0, 22));
constexpr BitBase kBase32HexPadUpper =
    make_bit_base("0123456789ABCDEFGHIJKLMNOPQRSTUV", true, kLower.substr(0, 22), kUpper.substr(0, 22));
constexpr BitBase kBase32Z = make_bit_base("ybndrfg8ejkmcpqxot1uwisza345h769", false);
constexpr BitBase kBase64 = make_bit_base("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", false);
constexpr BitBase kBase64Pad = make_bit_base("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true);
constexpr BitBase kBase64Url = make_bit_base("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false);
constexpr BitBase kBase64UrlPad =
    make_bit_base("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", true);

constexpr std::string_view kBase10Symbols = "0123456789";
constexpr std::string_view kBase36LowerSymbols = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kBase36UpperSymbols = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view kBase58BtcSymbols = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr std::string_view kBase58FlickrSymbols = "123456789abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ";

// A whole number of symbols that is not a multiple of a byte must leave fewer
// unused bits than one symbol holds, and those bits must be zero.
bool decode_bits(const BitBase& base, std::string_view text, Bytes& out) {
  const int bits = base.bits;
  if ((static_cast<std::uint64_t>(bits) * text.size()) % 8 >= static_cast<std::uint64_t>(bits)) return false;
  std::uint32_t acc = 0;
  int held = 0;
  for (char c : text) {
    const int v = base.value[static_cast<unsigned char>(c)];
    if (v < 0) return false;
    acc = (acc << bits) | static_cast<std::uint32_t>(v);
    held += bits;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> held));
      acc &= (1u << held) - 1;
    }
  }
  return acc == 0;
}

bool decode_bit_base(const BitBase& base, std::string_view text, Bytes& out) {
  out.reserve(text.size() * static_cast<std::size_t>(base.bits) / 8);
  if (!base.padded) return decode_bits(base, text, out);
  // Padded: whole blocks only; each block may end in padding, which must leave
  // a valid unpadded length before it. Padded blocks may follow one another.
  const std::size_t block = base.bits == 5 ? 8 : 4;
  if (text.size() % block != 0) return false;
  for (std::size_t at = 0; at < text.size(); at += block) {
    std::string_view chunk = text.substr(at, block);
    std::size_t pad = 0;
    while (pad < chunk.size() && chunk[chunk.size() - 1 - pad] == '=') ++pad;
    const std::size_t len = chunk.size() - pad;
    if (pad > 0 && len == 0) return false;
    if (!decode_bits(base, chunk.substr(0, len), out)) return false;
  }
  return true;
}

// Big-number base conversion; each leading zero digit stands for a zero byte.
bool decode_base_x(std::string_view symbols, std::string_view text, Bytes& out) {
  // Quadratic in the length; a CID text needs a tiny fraction of this.
  constexpr std::size_t kMaxDigits = 16384;
  if (text.size() > kMaxDigits) return false;
  std::array<std::int8_t, 256> value;
  value.fill(-1);
  for (std::size_t i = 0; i < symbols.size(); ++i)
    value[static_cast<unsigned char>(symbols[i])] = static_cast<std::int8_t>(i);
  const std::uint32_t radix = static_cast<std::uint32_t>(symbols.size());
  std::size_t zeros = 0;
  while (zeros < text.size() && text[zeros] == symbols[0]) ++zeros;
  // Little-endian 32-bit limbs, fed several digits at a time.
  std::vector<std::uint32_t> limbs;
  std::size_t i = zeros;
  while (i < text.size()) {
    std::uint64_t mul = 1;
    std::uint64_t add = 0;
    while (i < text.size() && mul * radix <= 0xffffffffu) {
      const int v = value[static_cast<unsigned char>(text[i])];
      if (v < 0) return false;
      mul *= radix;
      add = add * radix + static_cast<std::uint64_t>(v);
      ++i;
    }
    std::uint64_t carry = add;
    for (auto& limb : limbs) {
      const std::uint64_t x = static_cast<std::uint64_t>(limb) * mul + carry;
      limb = static_cast<std::uint32_t>(x);
      carry = x >> 32;
    }
    if (carry != 0) limbs.push_back(static_cast<std::uint32_t>(carry));
  }
  out.assign(zeros, 0);
  bool started = false;
  for (std::size_t k = limbs.size(); k-- > 0;) {
    for (int shift = 24; shift >= 0; shift -= 8) {
      const auto byte = static_cast<std::uint8_t>(limbs[k] >> shift);
      if (byte != 0) started = true;
      if (started) out.push_back(byte);
    }
  }
  return true;
}

// RFC 9285 base45, read case-insensitively: three symbols make two bytes (at
// most 0xffff), a final pair makes one byte (its excess dropped, as the
// reference library does), a single final symbol is an error.
bool decode_base45(std::string_view text, Bytes& out) {
  static constexpr std::string_view kSymbols = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ $%*+-./:";
  std::array<std::int8_t, 256> value;
  value.fill(-1);
  for (std::size_t i = 0; i < kSymbols.size(); ++i) {
    value[static_cast<unsigned char>(kSymbols[i])] = static_cast<std::int8_t>(i);
    if (kSymbols[i] >= 'A' && kSymbols[i] <= 'Z')
      value[static_cast<unsigned char>(kSymbols[i] - 'A' + 'a')] = static_cast<std::int8_t>(i);
  }
  if (text.size() % 3 == 1) return false;
  out.reserve(text.size() / 3 * 2 + 1);
  for (std::size_t at = 0; at < text.size(); at += 3) {
    const std::size_t len = std::min<std::size_t>(3, text.size() - at);
    std::uint32_t v = 0;
    std::uint32_t scale = 1;
    for (std::size_t k = 0; k < len; ++k) {
      const int d = value[static_cast<unsigned char>(text[at + k])];
      if (d < 0) return false;
      v += static_cast<std::uint32_t>(d) * scale;
      scale *= 45;
    }
    if (len == 3) {
      if (v > 0xffff) return false;
      out.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return true;
}

// The 256 symbols of base256emoji, by byte value.
constexpr std::array<char32_t, 256> kEmoji = {
    0x1f680, 0x1fa90, 0x02604, 0x1f6f0, 0x1f30c, 0x1f311, 0x1f312, 0x1f313, 0x1f314, 0x1f315, 0x1f316, 0x1f317, 0x1f318,
    0x1f30d, 0x1f30f, 0x1f30e, 0x1f409, 0x02600, 0x1f4bb, 0x1f5a5, 0x1f4be, 0x1f4bf, 0x1f602, 0x02764, 0x1f60d, 0x1f923,
    0x1f60a, 0x1f64f, 0x1f495, 0x1f62d, 0x1f618, 0x1f44d, 0x1f605, 0x1f44f, 0x1f601, 0x1f525, 0x1f970, 0x1f494, 0x1f496,
    0x1f499, 0x1f622, 0x1f914, 0x1f606, 0x1f644, 0x1f4aa, 0x1f609, 0x0263a, 0x1f44c, 0x1f917, 0x1f49c, 0x1f614, 0x1f60e,
    0x1f607, 0x1f339, 0x1f926, 0x1f389, 0x1f49e, 0x0270c, 0x02728, 0x1f937, 0x1f631, 0x1f60c, 0x1f338, 0x1f64c, 0x1f60b,
    0x1f497, 0x1f49a, 0x1f60f, 0x1f49b, 0x1f642, 0x1f493, 0x1f929, 0x1f604, 0x1f600, 0x1f5a4, 0x1f603, 0x1f4af, 0x1f648,
    0x1f447, 0x1f3b6, 0x1f612, 0x1f92d, 0x02763, 0x1f61c, 0x1f48b, 0x1f440, 0x1f62a, 0x1f611, 0x1f4a5, 0x1f64b, 0x1f61e,
    0x1f629, 0x1f621, 0x1f92a, 0x1f44a, 0x1f973, 0x1f625, 0x1f924, 0x1f449, 0x1f483, 0x1f633, 0x0270b, 0x1f61a, 0x1f61d,
    0x1f634, 0x1f31f, 0x1f62c, 0x1f643, 0x1f340, 0x1f337, 0x1f63b, 0x1f613, 0x02b50, 0x02705, 0x1f97a, 0x1f308, 0x1f608,
    0x1f918, 0x1f4a6, 0x02714, 0x1f623, 0x1f3c3, 0x1f490, 0x02639, 0x1f38a, 0x1f498, 0x1f620, 0x0261d, 0x1f615, 0x1f33a,
    0x1f382, 0x1f33b, 0x1f610, 0x1f595, 0x1f49d, 0x1f64a, 0x1f639, 0x1f5e3, 0x1f4ab, 0x1f480, 0x1f451, 0x1f3b5, 0x1f91e,
    0x1f61b, 0x1f534, 0x1f624, 0x1f33c, 0x1f62b, 0x026bd, 0x1f919, 0x02615, 0x1f3c6, 0x1f92b, 0x1f448, 0x1f62e, 0x1f646,
    0x1f37b, 0x1f343, 0x1f436, 0x1f481, 0x1f632, 0x1f33f, 0x1f9e1, 0x1f381, 0x026a1, 0x1f31e, 0x1f388, 0x0274c, 0x0270a,
    0x1f44b, 0x1f630, 0x1f928, 0x1f636, 0x1f91d, 0x1f6b6, 0x1f4b0, 0x1f353, 0x1f4a2, 0x1f91f, 0x1f641, 0x1f6a8, 0x1f4a8,
    0x1f92c, 0x02708, 0x1f380, 0x1f37a, 0x1f913, 0x1f619, 0x1f49f, 0x1f331, 0x1f616, 0x1f476, 0x1f974, 0x025b6, 0x027a1,
    0x02753, 0x1f48e, 0x1f4b8, 0x02b07, 0x1f628, 0x1f31a, 0x1f98b, 0x1f637, 0x1f57a, 0x026a0, 0x1f645, 0x1f61f, 0x1f635,
    0x1f44e, 0x1f932, 0x1f920, 0x1f927, 0x1f4cc, 0x1f535, 0x1f485, 0x1f9d0, 0x1f43e, 0x1f352, 0x1f617, 0x1f911, 0x1f30a,
    0x1f92f, 0x1f437, 0x0260e, 0x1f4a7, 0x1f62f, 0x1f486, 0x1f446, 0x1f3a4, 0x1f647, 0x1f351, 0x02744, 0x1f334, 0x1f4a3,
    0x1f438, 0x1f48c, 0x1f4cd, 0x1f940, 0x1f922, 0x1f445, 0x1f4a1, 0x1f4a9, 0x1f450, 0x1f4f8, 0x1f47b, 0x1f910, 0x1f92e,
    0x1f3bc, 0x1f975, 0x1f6a9, 0x1f34e, 0x1f34a, 0x1f47c, 0x1f48d, 0x1f4e3, 0x1f942,
};

// Decodes one UTF-8 character at `at` (the text is known to be valid UTF-8).
char32_t next_char(std::string_view text, std::size_t& at) {
  const auto b0 = static_cast<unsigned char>(text[at]);
  int len = b0 < 0x80 ? 1 : b0 < 0xe0 ? 2 : b0 < 0xf0 ? 3 : 4;
  char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1f) : len == 3 ? (b0 & 0x0f) : (b0 & 0x07);
  for (int k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3f);
  at += static_cast<std::size_t>(len);
  return c;
}

bool decode_emoji(std::string_view text, Bytes& out) {
  static const auto sorted = [] {
    std::array<std::pair<char32_t, std::uint8_t>, 256> table{};
    for (std::size_t i = 0; i < 256; ++i) table[i] = {kEmoji[i], static_cast<std::uint8_t>(i)};
    std::sort(table.begin(), table.end());
    return table;
  }();
  std::size_t at = 0;
  while (at < text.size()) {
    const char32_t c = next_char(text, at);
    auto it = std::lower_bound(sorted.begin(), sorted.end(), std::pair<char32_t, std::uint8_t>{c, 0});
    if (it == sorted.end() || it->first != c) return false;
    out.push_back(it->second);
  }
  return true;
}

}  // namespace

std::optional<Bytes> decode(std::string_view text) {
  if (text.empty() || !base::check_utf8(text)) return std::nullopt;
  Bytes out;
  std::size_t at = 0;
  const char32_t code = next_char(text, at);
  const std::string_view rest = text.substr(at);
  bool ok = false;
  switch (code) {
    case U'\0':
      out.assign(rest.begin(), rest.end());
      ok = true;
      break;
    case U'0': ok = decode_bit_base(kBase2, rest, out); break;
    case U'7': ok = decode_bit_base(kBase8, rest, out); break;
    case U'9': ok = decode_base_x(kBase10Symbols, rest, out); break;
    case U'f': ok = decode_bit_base(kBase16Lower, rest, out); break;
    case U'F': ok = decode_bit_base(kBase16Upper, rest, out); break;
    case U'b': ok = decode_bit_base(kBase32Lower, rest, out); break;
    case U'B': ok = decode_bit_base(kBase32Upper, rest, out); break;
    case U'c': ok = decode_bit_base(kBase32PadLower, rest, out); break;
    case U'C': ok = decode_bit_base(kBase32PadUpper, rest, out); break;
    case U'v': ok = decode_bit_base(kBase32HexLower, rest, out); break;
    case U'V': ok = decode_bit_base(kBase32HexUpper, rest, out); break;
    case U't': ok = decode_bit_base(kBase32HexPadLower, rest, out); break;
    case U'T': ok = decode_bit_base(kBase32HexPadUpper, rest, out); break;
    case U'h': ok = decode_bit_base(kBase32Z, rest, out); break;
    case U'R': ok = decode_base45(rest, out); break;
    case U'k': ok = decode_base_x(kBase36LowerSymbols, base::ascii_lower(rest), out); break;
    case U'K': ok = decode_base_x(kBase36UpperSymbols, base::ascii_upper(rest), out); break;
    case U'z': ok = decode_base_x(kBase58BtcSymbols, rest, out); break;
    case U'Z': ok = decode_base_x(kBase58FlickrSymbols, rest, out); break;
    case U'm': ok = decode_bit_base(kBase64, rest, out); break;
    case U'M': ok = decode_bit_base(kBase64Pad, rest, out); break;
    case U'u': ok = decode_bit_base(kBase64Url, rest, out); break;
    case U'U': ok = decode_bit_base(kBase64UrlPad, rest, out); break;
    case U'\U0001F680': ok = decode_emoji(rest, out); break;
    default: ok = false;
  }
  if (!ok) return std::nullopt;
  return out;
}

std::optional<Bytes> decode_base58btc(std::string_view text) {
  Bytes out;
  if (!decode_base_x(kBase58BtcSymbols, text, out)) return std::nullopt;
  return out;
}

std::size_t base32_length(std::size_t byte_count) { return (byte_count * 8 + 4) / 5; }

void append_base32_lower(std::string& out, std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  const std::size_t start = out.size();
  out.resize(start + base32_length(bytes.size()));
  char* dst = out.data() + start;
  std::size_t i = 0;
  for (; i + 5 <= bytes.size(); i += 5) {
    const std::uint64_t v = (std::uint64_t{bytes[i]} << 32) | (std::uint64_t{bytes[i + 1]} << 24) |
                            (std::uint64_t{bytes[i + 2]} << 16) | (std::uint64_t{bytes[i + 3]} << 8) |
                            std::uint64_t{bytes[i + 4]};
    for (int k = 0; k < 8; ++k) *dst++ = kAlphabet[(v >> (35 - 5 * k)) & 31];
  }
  std::uint32_t acc = 0;
  int held = 0;
  for (; i < bytes.size(); ++i) {
    acc = (acc << 8) | bytes[i];
    held += 8;
    while (held >= 5) {
      held -= 5;
      *dst++ = kAlphabet[(acc >> held) & 31];
    }
  }
  if (held > 0) *dst++ = kAlphabet[(acc << (5 - held)) & 31];
}

std::string encode_base58btc(std::span<const std::uint8_t> bytes) {
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  // Base-58 digits, least significant first.
  std::vector<std::uint8_t> digits;
  digits.reserve(bytes.size() * 138 / 100 + 1);
  for (std::size_t i = zeros; i < bytes.size(); ++i) {
    std::uint32_t carry = bytes[i];
    for (auto& d : digits) {
      carry += static_cast<std::uint32_t>(d) << 8;
      d = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry > 0) {
      digits.push_back(static_cast<std::uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  std::string out(zeros, kBase58BtcSymbols[0]);
  for (std::size_t k = digits.size(); k-- > 0;) out.push_back(kBase58BtcSymbols[digits[k]]);
  return out;
}

}  // namespace sorv::ipld::multibase
