/*
 * Takes the host out of a URL and decides whether a host counts as private. url_host cuts the text
 * into scheme, authority and port and hands the host to parse_host, which brings addresses and
 * domain names into one written form. host_is_private tests a host against fixed address ranges,
 * local suffixes and the owned suffixes held in a slot. A slot takes one list, and the overloads
 * without a slot share one for the whole process, so publishing has to come before the queries
 * that depend on it.
 */
#include "config/sections/network.hpp"

#include <idn2.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace sorv::config {
namespace {

// Plain comparisons, so the answer does not depend on the locale, as std::isalpha does, and bytes
// above 0x7F are not letters.
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Lowers one code point at a time. Hosts and owned suffixes both pass through here, which lets
// host_is_private compare them byte by byte.
std::string unicode_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = base::next_code_point(text, pos);
    base::append_utf8(out, static_cast<std::uint32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
  }
  return out;
}

// Expects a scheme already in lower case, as url_host builds it.
bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// Forbidden in any host; a domain also forbids C0 controls, "%" and DEL.
bool is_forbidden_host_code_point(char c) {
  switch (c) {
    case '\0':
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}
bool is_forbidden_domain_code_point(char c) {
  // Without the cast, a byte such as 0xE9 would be negative where char is signed and would pass
  // for a control character.
  auto u = static_cast<unsigned char>(c);
  return is_forbidden_host_code_point(c) || u <= 0x1F || c == '%' || u == 0x7F;
}

// Decodes in one pass, so "%2541" becomes "%41" and not "A". A "%" without two hex digits after it
// is kept as written. The result can be any bytes, which is why parse_host repairs it to UTF-8
// before mapping the name.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && base::hex_value(text[i + 1]) >= 0 &&
        base::hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(base::hex_value(text[i + 1]) * 16 + base::hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// A part of an IPv4 address: decimal, "0x" hex or leading-zero octal.
// Values beyond 2^32 are clamped; any of them fails the range check anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  // Only a part that is empty as written fails. "0x" loses its prefix, skips the loop and gives 0.
  // "0x7f" gives 127, "010" gives 8, and "09" fails because 9 is no octal digit.
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : part) {
    int digit = base::hex_value(c);
    if (digit < 0 || digit >= radix) return std::nullopt;
    // The clamp at 2^40 keeps the next step below 2^45, so a part of any length cannot overflow 64
    // bits, while staying above the largest limit parse_ipv4 applies, 2^32.
    value = std::min<std::uint64_t>(value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit),
                                    std::uint64_t{1} << 40);
  }
  return value;
}

// Gives at least one part, even for an empty text, so callers may use back() unchecked.
// Neighbouring, leading and trailing dots give empty parts. The parts are views and must not
// outlive the text.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Decides whether parse_host must read the name as an IPv4 address. One trailing dot is ignored. A
// last part of digits counts even if it is no valid number: "a.09" is sent to parse_ipv4 and
// refused there instead of passing as a name.
bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // With one part the limit is 2^32, with four it is 256. The count is between one and four here,
  // so the shift stays between 8 and 32.
  std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// Reads an address without its brackets into eight 16-bit pieces, or gives nothing if any of the
// text does not fit. piece is the next slot to fill; compress remembers the slot after "::", so
// that the pieces behind it can be moved to the end once their number is known.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  // Reading past the end gives '\0', which is no digit, colon or dot, so looking ahead needs no
  // bounds check.
  auto at = [&](std::size_t i) { return i < input.size() ? input[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (p < input.size()) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      // A second "::" would leave the lengths of both gaps open, so it is refused.
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    std::uint32_t value = 0;
    std::size_t length = 0;
    while (length < 4 && p < input.size() && base::hex_value(at(p)) >= 0) {
      value = value * 16 + static_cast<std::uint32_t>(base::hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.' && p < input.size()) {
      if (length == 0) return std::nullopt;
      // The digits were read as hex before the dot showed that a dotted IPv4 tail begins; step
      // back and read them again as decimal. The tail fills two pieces, so it cannot start after
      // piece 6.
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (p < input.size()) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) ++p;
          else return std::nullopt;
        }
        if (!is_ascii_digit(at(p)) || p >= input.size()) return std::nullopt;
        while (p < input.size() && is_ascii_digit(at(p))) {
          int number = at(p) - '0';
          // -1 means no digit yet. A digit after a leading 0 is refused, so "0" is valid and "01"
          // is not.
          if (ipv4_piece == -1) ipv4_piece = number;
          else if (ipv4_piece == 0) return std::nullopt;
          else ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':' && p < input.size()) {
      ++p;
      // A single colon at the end promises a piece that does not follow.
      if (p >= input.size()) return std::nullopt;
    } else if (p < input.size()) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  // Moves the pieces written after "::" to the end, last one first, leaving zeros in the gap. For
  // "::1" compress is 1 and piece is 2, so one swap exchanges slots 7 and 1 and the 1 lands last.
  // Without "::" exactly eight pieces are needed.
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialise_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is written as "::".
  std::size_t best_start = 8, best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    // Starting from a length of 1 leaves a lone zero piece uncompressed, and the strict comparison
    // keeps the first of two equal runs. If no run qualifies, best_start stays 8, which no index
    // below reaches.
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      // A piece before the run has already written its own colon, so one more completes "::". At
      // the start both are needed: "[::1]" against "[2001:db8::1]".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece;
    std::uint16_t v = address[i];
    // The body runs once even for zero, so a zero piece outside the run is written as "0".
    do {
      piece.insert(piece.begin(), kHex[v & 0xF]);
      v = static_cast<std::uint16_t>(v >> 4);
    } while (v != 0);
    out += piece;
    if (i != 7) out += ':';
  }
  return out + "]";
}

std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    std::string lowered;
    for (char c : domain) lowered.push_back(base::ascii_lower(c));
    bool has_ace = false;
    for (auto label : split_dots(lowered)) has_ace = has_ace || label.starts_with("xn--");
    // An ASCII name without an "xn--" label needs no mapping beyond lower case and skips libidn2,
    // together with the errors that library can return.
    if (!has_ace) return lowered;
  }
  // Non-transitional mapping without the STD3 rules, as browsers map names.
  char* out = nullptr;
  int rc = idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  if (rc != IDN2_OK) return std::nullopt;
  // The library allocates the result, and idn2_free has to release it even if the copy below
  // throws.
  std::unique_ptr<char, decltype(&idn2_free)> owned(out, &idn2_free);
  std::string result(out);
  for (char& c : result) c = base::ascii_lower(c);
  return result;
}

// Turns the host part of a URL into its one written form. Brackets mean IPv6, whatever the scheme;
// otherwise a special scheme takes a domain or IPv4 address, and any other scheme an opaque host.
std::optional<std::string> parse_host(std::string_view input, bool special) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']') || input.size() < 2) return std::nullopt;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return serialise_ipv6(*address);
  }
  if (!special) {
    // An opaque host: kept as written, its non-ASCII bytes percent-encoded.
    std::string out;
    for (char c : input) {
      if (is_forbidden_host_code_point(c)) return std::nullopt;
      auto u = static_cast<unsigned char>(c);
      // The two bytes of é, 0xC3 and 0xA9, become "%C3%A9". A "%" already there is kept, so
      // existing escapes are not encoded twice.
      if (u <= 0x1F || u >= 0x7F) {
        static constexpr char kHex[] = "0123456789ABCDEF";
        out += '%';
        out += kHex[u >> 4];
        out += kHex[u & 0xF];
      } else {
        out += c;
      }
    }
    return out;
  }
  // Decoding comes before the forbidden characters are checked, so that "a%2Fb" is refused for the
  // slash it hides and "127.0.0.%31" is read as an address.
  auto domain = domain_to_ascii(base::lossy_utf8(percent_decode(input)));
  if (!domain || domain->empty()) return std::nullopt;
  if (std::any_of(domain->begin(), domain->end(), is_forbidden_domain_code_point)) return std::nullopt;
  // A name ending in a number is an IPv4 address or nothing; there is no way back to treating it
  // as a domain.
  if (ends_in_a_number(*domain)) return parse_ipv4(*domain);
  return domain;
}

bool is_dotted_quad(std::string_view h) {
  auto parts = split_dots(h);
  if (parts.size() != 4) return false;
  for (auto part : parts)
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0') ||
        !std::all_of(part.begin(), part.end(), is_ascii_digit) || std::atoi(std::string(part).c_str()) > 255)
      return false;
  return true;
}

// Call only after is_dotted_quad has accepted the text: the four parts are indexed without a
// check.
std::array<int, 4> quad(std::string_view h) {
  auto parts = split_dots(h);
  std::array<int, 4> out{};
  for (std::size_t i = 0; i < 4; ++i) out[i] = std::atoi(std::string(parts[i]).c_str());
  return out;
}

// The leading dot ties a match to a whole label: "nas.lan" matches ".lan", "nas.mylan" does not.
constexpr std::array<std::string_view, 7> kLocalSuffixes = {".localhost", ".local",     ".lan", ".lab",
                                                            ".internal",  ".home.arpa", ".test"};

// A function-local static is built on first use, and the language makes that single construction
// thread-safe.
OwnedSuffixSlot& process_slot() {
  static OwnedSuffixSlot slot;
  return slot;
}

}  // namespace

// Gives the host in the form parse_host writes, with IPv6 in brackets, or nothing if the text is
// no absolute URL with a host.
std::optional<std::string> url_host(std::string_view url) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines go
  // everywhere.
  while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
  while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);
  std::string text;
  for (char c : url)
    if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);

  if (text.empty() || !is_ascii_alpha(text[0])) return std::nullopt;
  std::size_t colon = 1;
  while (colon < text.size() && (is_ascii_alpha(text[colon]) || is_ascii_digit(text[colon]) || text[colon] == '+' ||
                                 text[colon] == '-' || text[colon] == '.'))
    ++colon;
  // "localhost:8080/x" gets past this with the scheme "localhost", but fails below because
  // "8080/x" does not begin with two slashes.
  if (colon >= text.size() || text[colon] != ':') return std::nullopt;
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) scheme.push_back(base::ascii_lower(text[i]));
  bool special = is_special_scheme(scheme);
  std::string_view rest = std::string_view(text).substr(colon + 1);

  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
  if (special && scheme != "file") {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
  } else {
    if (rest.size() < 2 || !is_slash(rest[0]) || !is_slash(rest[1])) return std::nullopt;
    rest.remove_prefix(2);
  }
  std::size_t end = 0;
  while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
  std::string_view authority = rest.substr(0, end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    if (scheme == "file") return std::nullopt;
    authority.remove_prefix(at + 1);
  }
  // The port follows the last ":" outside brackets.
  std::string_view host = authority;
  bool in_brackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    else if (authority[i] == ']') in_brackets = false;
    else if (authority[i] == ':' && !in_brackets) {
      if (scheme == "file") return std::nullopt;
      // The scan stops at the first colon outside brackets; a further colon would fall into the
      // port and fail the digit check.
      host = authority.substr(0, i);
      std::string_view port = authority.substr(i + 1);
      if (!std::all_of(port.begin(), port.end(), is_ascii_digit)) return std::nullopt;
      // Leading zeros do not count, so "00080" is accepted. At most five digits remain for atoi,
      // which cannot overflow. An empty or all-zero port passes.
      std::size_t digits = port.find_first_not_of('0');
      if (digits != std::string_view::npos &&
          (port.size() - digits > 5 || std::atoi(std::string(port.substr(digits)).c_str()) > 65535))
        return std::nullopt;
      break;
    }
  }
  if (host.empty()) return std::nullopt;
  auto parsed = parse_host(host, special);
  if (!parsed || parsed->empty()) return std::nullopt;
  if (scheme == "file" && *parsed == "localhost") return std::nullopt;
  return parsed;
}

std::vector<std::string> normalise_owned_suffixes(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) {
    std::string lowered = unicode_lower(base::trim_white_space(entry));
    // A blank entry would otherwise become "." and match a host written with a trailing dot.
    if (lowered.empty()) continue;
    // "Corp.Example" becomes ".corp.example", so it matches names below that domain and not
    // "mycorp.example".
    out.push_back(lowered.starts_with('.') ? lowered : "." + lowered);
  }
  return out;
}

// The slot owns the published list, so no reader may still hold the pointer from get() when the
// slot goes.
OwnedSuffixSlot::~OwnedSuffixSlot() { delete list_.load(std::memory_order_acquire); }

// The first list wins and later calls change nothing, even if that first list was empty. Readers
// can therefore walk the list without a lock, since it is neither replaced nor altered while the
// slot lives.
void OwnedSuffixSlot::publish(std::vector<std::string> entries) {
  if (get() != nullptr) return;
  auto list = std::make_unique<const std::vector<std::string>>(normalise_owned_suffixes(entries));
  const std::vector<std::string>* expected = nullptr;
  // Two threads can both get past the check above; the exchange lets one of them in. The winner
  // gives up ownership to the slot, and the loser's list is freed by its unique_ptr.
  if (list_.compare_exchange_strong(expected, list.get(), std::memory_order_acq_rel, std::memory_order_acquire))
    list.release();
}

// Accepts a host with or without brackets, so the IPv6 form from url_host can be passed straight
// in. The checks run from fixed names and addresses to the owned suffixes, and the first match
// decides.
bool host_is_private(std::string_view host, const OwnedSuffixSlot& slot) {
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  std::string h = unicode_lower(host);

  if (h == "localhost" || h == "0.0.0.0") return true;
  std::optional<std::array<std::uint16_t, 8>> ipv6;
  if (h.size() <= 15 && is_dotted_quad(h)) {
    auto q = quad(h);
    if (q[0] == 10 || q[0] == 127 || (q[0] == 169 && q[1] == 254) || (q[0] == 172 && q[1] >= 16 && q[1] <= 31) ||
        (q[0] == 192 && q[1] == 168) || (q[0] == 0 && q[1] == 0 && q[2] == 0 && q[3] == 0))
      return true;
  } else if ((ipv6 = parse_ipv6(h))) {
    std::array<std::uint16_t, 8> loopback{0, 0, 0, 0, 0, 0, 0, 1};
    if (*ipv6 == std::array<std::uint16_t, 8>{} || *ipv6 == loopback) return true;
  } else if (std::any_of(kLocalSuffixes.begin(), kLocalSuffixes.end(),
                         [&](std::string_view suffix) { return h.ends_with(suffix); })) {
    return true;
  }

  // A name with neither dot nor colon, such as "nas", counts as private. The colon test keeps IPv6
  // addresses out of this rule.
  if (h.find('.') == std::string::npos && h.find(':') == std::string::npos) return true;
  if (!ipv6) ipv6 = parse_ipv6(h);
  // The masks compare the top 10 and the top 7 bits: fe80 to febf is link-local, fc00 to fdff
  // unique local. For example, 0xFEBF & 0xFFC0 is 0xFE80, and 0xFD12 & 0xFE00 is 0xFC00.
  if (ipv6 && (((*ipv6)[0] & 0xFFC0) == 0xFE80 || ((*ipv6)[0] & 0xFE00) == 0xFC00)) return true;
  // The pointer is null until a list is published; until then the fixed rules alone decide.
  if (const auto* suffixes = slot.get())
    for (const auto& suffix : *suffixes)
      if (h.ends_with(suffix)) return true;
  return false;
}

bool url_host_is_listed(std::string_view url, const OwnedSuffixSlot& slot) {
  auto host = url_host(url);
  // A URL from which no host can be read gives false, the same answer as a public host.
  return host && host_is_private(*host, slot);
}

void publish_owned_suffixes(std::vector<std::string> entries) { process_slot().publish(std::move(entries)); }
bool host_is_private(std::string_view host) { return host_is_private(host, process_slot()); }
bool url_host_is_listed(std::string_view url) { return url_host_is_listed(url, process_slot()); }

}  // namespace sorv::config
