#include "inference/http.hpp"

#include "base/fork_guarded_mutex.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "inference/process_generation.hpp"
#include "inference/reply_decoder.hpp"
#include "platform/sys_error.hpp"
#include "platform/thread.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace sorv::inference {

namespace {

const char* reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return nullptr;
  }
}

}  // namespace

std::string status_text(long status) {
  const char* phrase = reason_phrase(status);
  return std::to_string(status) + " " + (phrase ? phrase : "<unknown status code>");
}

namespace {

// The length of `bytes` without a character cut short at its end.
std::size_t whole_characters(std::string_view bytes) {
  std::size_t lead = bytes.size();
  for (int back = 0; back < 3 && lead > 0 && (static_cast<unsigned char>(bytes[lead - 1]) & 0xC0) == 0x80; ++back)
    --lead;
  if (lead == 0) return bytes.size();
  --lead;
  auto tail = base::check_utf8(bytes.substr(lead));
  return !tail && !tail.error().error_len && tail.error().valid_up_to == 0 ? lead : bytes.size();
}

}  // namespace

std::string error_body_text(const HttpResponse& response) {
  if (!response.body_cut) return base::lossy_utf8(response.body);
  const std::string_view body = response.body;
  const std::size_t shown = whole_characters(body);
  std::string text = base::lossy_utf8(body.substr(0, shown)) + " \u2026 (";
  if (response.body_size && *response.body_size > shown) text += std::to_string(*response.body_size - shown) + " ";
  return text + "more bytes not shown)";
}

std::string duration_text(std::chrono::nanoseconds d) {
  const std::uint64_t ns = static_cast<std::uint64_t>(std::max<std::int64_t>(d.count(), 0));
  struct Unit {
    std::uint64_t size;
    const char* suffix;
  };
  static constexpr Unit kUnits[] = {{1'000'000'000, "s"}, {1'000'000, "ms"}, {1'000, "µs"}, {1, "ns"}};
  for (const Unit& u : kUnits) {
    if (ns < u.size && u.size != 1) continue;
    std::string out = std::to_string(ns / u.size);
    std::uint64_t rest = ns % u.size;
    if (rest) {
      std::string digits = std::to_string(rest);
      digits.insert(0, std::to_string(u.size).size() - 1 - digits.size(), '0');
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
      out += "." + digits;
    }
    return out + u.suffix;
  }
  return "0ns";
}

// One connection pool: a curl share object holding the connection cache, and
// the client's exchanges, those that hold one of its kMaxConnections places
// and those that wait for one. Touched only on the poll thread, through the
// state of the process that uses it: a forked child leaves its parent's
// state, and the connections in it, as the fork found them and makes its
// own. Once none of its transfers has run for kIdleClose the share goes,
// closing the connections it keeps, and the next transfer makes a new one:
// libcurl itself closes an idle connection only when another transfer starts.
struct HttpClient::Pool {
  struct State {
    explicit State(std::uint64_t g) : generation(g) {}
    const std::uint64_t generation;
    CURLSH* share = nullptr;
    bool used = false;                  // connections were made on the share, which the poll thread must close
    std::size_t in_flight = 0;          // admitted and not finished
    std::size_t placed = 0;             // of those, holding one of the places
    std::deque<std::uint64_t> waiting;  // the others' ids, in order of arrival (ended ones are skipped)
    Clock::time_point idle_since{};
    bool resting = false;  // listed by the engine, to be closed when idle long enough
  };
  State* state = nullptr;
  ~Pool();
};

namespace {

// libcurl keeps its global state behind a spin lock of its own, which
// curl_global_init and every curl_easy_init take, and so curl_multi_init and
// a share of connections, which make a handle of their own. A fork that
// lands while a thread here holds it (the poll thread makes a handle for
// every exchange) leaves a child that spins at its first exchange for ever.
// Each such call is made under this mutex, which fork() takes first: the
// fork waits for the call to end.
base::ForkGuardedMutex curl_global_mutex;

// `call`, which takes libcurl's global lock, where no fork can land.
template <class Call>
auto without_forks(Call call) {
  std::lock_guard lock(curl_global_mutex);
  return call();
}

CURLSH* make_share() {
  return without_forks([] {
    CURLSH* share = curl_share_init();
    if (share && curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK) {
      curl_share_cleanup(share);
      return static_cast<CURLSH*>(nullptr);
    }
    return share;
  });
}

class Engine;

// The most codings a body may be in: each holds a window of its own.
constexpr std::size_t kMaxCodings = 5;
// A coding is undone this many bytes at a time.
constexpr std::size_t kDecodedPiece = std::size_t{64} << 10;

struct Transfer {
  std::uint64_t id = 0;
  Engine* engine = nullptr;
  std::shared_ptr<HttpClient::Pool> pool;
  HttpRequest request;
  HttpTimeouts timeouts;
  HttpClient::Done done;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  bool waiting = false;  // admitted, waiting for a place in its pool
  bool placed = false;   // holding a place, its easy handle in the multi handle
  HttpResponse response;
  bool head = false;
  bool inside_head = false;  // a status line came, and not yet the blank line after it
  bool location_seen = false;
  std::optional<std::string> length_seen;  // the Content-Length of the head being read
  bool encoding_seen = false;              // the head being read has a Transfer-Encoding
  std::string coding;                      // the Content-Encoding of the head being read, its headers joined
  std::string transfer_coding;             // its Transfer-Encoding, the same way
  // The decoders of the reply's codings in the order they are undone: its
  // transfer codings, then its content codings, each list from its end.
  struct Decoding {
    ReplyDecoder decoder;
    std::string name;  // as the head wrote it
    bool transfer;
  };
  std::vector<Decoding> decodings;
  std::optional<std::string> head_error;   // why the exchange was refused before the head
  bool stopped = false;                    // a callback ended the transfer, its reason set
  std::size_t trailer_bytes = 0;
  // The body of the response to the request that went out last, as it came
  // off the wire: before any decoding, with its chunks' framing, their
  // extensions and the trailers. Before the reply's head, a followed
  // redirect's, which libcurl reads only to drop it.
  std::size_t received = 0;
  Clock::time_point whole_deadline{};
  Clock::time_point last_event{};
  std::vector<curl_socket_t> opened;  // sockets opened for this transfer, in order
  int socket_errno = 0;               // why the last socket could not be opened
  bool spoiled = false;               // the reused connection had something waiting: start again on a fresh one
  bool short_of_memory = false;       // a callback found no memory and ended the transfer
  // A request went out and not a byte of its reply has come: should the
  // connection die now, the server may have read the request, and sending it
  // again is for the retry policy to decide, not libcurl.
  bool unanswered = false;
  curl_socket_t socket = CURL_SOCKET_BAD;  // the connection of the request that went out last
  std::uint64_t socket_serial = 0;         // which connection it was, should the descriptor be reused

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (headers) curl_slist_free_all(headers);
  }

  std::string curl_error(CURLcode code) const {
    return errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
  }

  // Before the exchange starts again on a fresh connection: nothing of the
  // abandoned start was received.
  void start_again() {
    errbuf[0] = '\0';
    response = HttpResponse{};
    head = inside_head = location_seen = encoding_seen = stopped = spoiled = unanswered = false;
    socket = CURL_SOCKET_BAD;
    length_seen.reset();
    coding.clear();
    transfer_coding.clear();
    decodings.clear();
    head_error.reset();
    trailer_bytes = received = 0;
    opened.clear();
    socket_errno = 0;
  }

  // Ends the transfer from a callback before the head, as a failed exchange.
  std::size_t refuse_head(std::string why) {
    head_error = std::move(why);
    stopped = true;
    return 0;
  }

  // Ends the read from a callback after the head, at a size cap.
  std::size_t stop_too_large(std::string why) {
    response.too_large = true;
    response.read_error = std::move(why);
    stopped = true;
    return 0;
  }

  // Whether a Content-Length header repeats what the head said before, if
  // anything: two different lengths leave no way to tell where the body ends.
  bool same_length(std::string_view value) {
    while (!value.empty()) {
      const std::string_view item = next_item(value);
      if (!length_seen) length_seen.emplace(item);
      else if (*length_seen != item) return false;
    }
    return true;
  }

  // The first coding of a header's `value` that is none of `known`, if any.
  static std::optional<std::string_view> coding_besides(std::string_view value,
                                                        std::initializer_list<std::string_view> known) {
    while (!value.empty()) {
      const std::string_view item = next_item(value);
      const auto is_item = [&](std::string_view k) { return base::ascii_iequals(item, k); };
      if (!item.empty() && std::none_of(known.begin(), known.end(), is_item)) return item;
    }
    return std::nullopt;
  }

  // Sets up the decoding of the reply's codings, or says why the client
  // cannot decode them. Only what the request offers is decoded, whatever
  // else the build of libcurl knows, and chunks are libcurl's to undo.
  std::optional<std::string> plan_decoding() {
    if (auto other = coding_besides(coding, {"gzip", "x-gzip", "deflate", "identity"}))
      return "response body is in an encoding the client cannot decode: " + std::string(*other);
    if (auto other = coding_besides(transfer_coding, {"gzip", "x-gzip", "deflate", "identity", "chunked"}))
      return "response body is in a transfer coding the client cannot decode: " + std::string(*other);
    add_decodings(transfer_coding, true);
    add_decodings(coding, false);
    if (decodings.size() > kMaxCodings) return too_many_codings();
    return std::nullopt;
  }

  static std::string too_many_codings() {
    return "response body is in more codings than the client decodes (" + std::to_string(kMaxCodings) + " at most)";
  }

  void add_decodings(std::string_view value, bool transfer) {
    std::vector<std::string_view> items;
    while (!value.empty()) {
      const std::string_view item = next_item(value);
      if (coding_besides(item, {"identity", "chunked"})) items.push_back(item);
    }
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
      const auto format =
          base::ascii_iequals(*it, "deflate") ? ReplyDecoder::Format::kDeflate : ReplyDecoder::Format::kGzip;
      decodings.push_back({ReplyDecoder(format, kDecodedPiece), std::string(*it), transfer});
    }
  }

  // Whether the body on the wire is not the body read: its length then
  // counts other bytes.
  bool encoded() const { return !decodings.empty(); }

  // Ends the read at a body that does not decode.
  bool stop_undecodable(const Decoding& d, std::string_view why) {
    response.undecodable = true;
    response.read_error = "response body does not decode as " + d.name + (d.transfer ? " (Transfer-Encoding)" : "") +
                          ": " + std::string(why);
    stopped = true;
    return false;
  }

  // Whether more of the body came off the wire than the cap allows, which
  // then ends the read. Bytes that give the body little or nothing (empty
  // members and blocks of a coding, a chunk extension that never ends, which
  // libcurl skips, a redirect's body, which it drops) end it all the same.
  bool over_received() {
    if (received <= timeouts.max_body) return false;
    stop_too_large("response body exceeds " + std::to_string(timeouts.max_body) + " bytes" +
                   (encoded() ? " before decoding" : ""));
    return true;
  }

  // Takes bytes of the body as libcurl hands them on, its chunks taken off:
  // each decoding in turn undoes its coding, a bounded piece at a time, so
  // that a few bytes that expand to much meet the size caps before they are
  // held. False when the read ends.
  bool take_wire(std::string_view bytes, std::size_t layer = 0) {
    if (layer == decodings.size()) return take_body(bytes);
    Decoding& d = decodings[layer];
    d.decoder.take(bytes);
    for (;;) {
      auto piece = d.decoder.next();
      if (!piece) return stop_undecodable(d, piece.error());
      if (piece->empty()) return true;
      if (!take_wire(*piece, layer + 1)) return false;
    }
  }

  // After the body's last byte: whether each coding ended where it may.
  void end_decodings() {
    for (const Decoding& d : decodings)
      if (auto ended = d.decoder.finish(); !ended) {
        stop_undecodable(d, ended.error());
        return;
      }
  }

  // Takes bytes of the decoded body, as far as the caps let it; false when
  // the read ends.
  bool take_body(std::string_view data) {
    std::string& body = response.body;
    if ((response.status < 200 || response.status > 299) && body.size() + data.size() > kMaxErrorBody) {
      // Enough to quote; the rest is not fetched.
      body.append(data.substr(0, kMaxErrorBody - body.size()));
      response.body_cut = true;
      curl_off_t announced = -1;
      if (!encoded() && curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
          announced >= 0)
        response.body_size = static_cast<std::uint64_t>(announced);
      stopped = true;
      return false;
    }
    if (body.size() + data.size() > timeouts.max_body) {
      stop_too_large("response body exceeds " + std::to_string(timeouts.max_body) + " bytes");
      return false;
    }
    body.append(data);
    return true;
  }

  // Takes the first item of a comma-separated header value off `value`,
  // without the white space around it.
  static std::string_view next_item(std::string_view& value) {
    const std::size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    const std::size_t first = item.find_first_not_of(" \t\r\n");
    item = first == std::string_view::npos ? std::string_view() : item.substr(first);
    return item.substr(0, item.find_last_not_of(" \t\r\n") + 1);
  }

  void mark_head(Clock::time_point now) {
    head = true;
    last_event = now;
    whole_deadline = timeouts.whole_at ? *timeouts.whole_at
                                       : now + std::chrono::duration_cast<Clock::duration>(timeouts.whole_after_head);
    const char* type = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) response.content_type = type;
  }
};

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(),
                                                    [](char p, char c) { return base::ascii_lower(c) == p; });
}

bool is_blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// libcurl's callbacks run inside its C frames, which an exception must not
// cross: a shortage of memory in one ends its transfer instead (`refusal`
// is the value that makes libcurl abort it), which then fails as kOutOfMemory.
template <class Result, class Body>
Result within_memory(Transfer& t, Result refusal, Body body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    t.short_of_memory = true;
    t.stopped = true;
    return refusal;
  }
}

std::size_t take_header(Transfer* t, char* data, std::size_t size, std::size_t n) {
  t->unanswered = false;
  const std::size_t length = size * n;
  const std::string_view line(data, length);
  if (t->head) {
    // Trailers, which libcurl keeps however many come.
    t->trailer_bytes += length;
    if (t->trailer_bytes > kMaxTrailers)
      return t->stop_too_large("response trailers exceed " + std::to_string(kMaxTrailers) + " bytes");
    return length;
  }
  if (starts_with_nocase(line, "http/")) {
    // The status line of a head: an interim one, a redirect or the reply.
    t->inside_head = true;
    t->length_seen.reset();
    t->encoding_seen = false;
    t->coding.clear();
    t->transfer_coding.clear();
  }
  // libcurl follows a Location that is not empty.
  if (starts_with_nocase(line, "location:") && !is_blank(line.substr(9))) t->location_seen = true;
  if (starts_with_nocase(line, "content-length:") && !t->same_length(line.substr(15)))
    return t->refuse_head("response has conflicting Content-Length headers");
  const auto join = [&](std::string& codings, std::size_t name) {
    if (!codings.empty()) codings += ", ";
    codings.append(base::trim_white_space(line.substr(name)));
  };
  if (starts_with_nocase(line, "transfer-encoding:")) {
    t->encoding_seen = true;
    join(t->transfer_coding, 18);
  }
  if (starts_with_nocase(line, "content-encoding:")) join(t->coding, 17);
  if (line != "\r\n" && line != "\n") return length;
  t->inside_head = false;
  long code = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
  // libcurl reads the body by the Transfer-Encoding; what the Content-Length
  // counts beyond it would stay on the connection, to be read as the next
  // request's reply.
  if (t->encoding_seen && t->length_seen) curl_easy_setopt(t->easy, CURLOPT_FORBID_REUSE, 1L);
  // No request asks for an upgrade: after a 101 comes another protocol,
  // which libcurl would otherwise wait through for a head that never comes.
  if (code == 101)
    return t->refuse_head(
        "the server switched protocols (101 Switching Protocols), though the request asked for "
        "no upgrade");
  const bool interim = code / 100 == 1;
  const bool followed = code / 100 == 3 && t->location_seen;
  t->location_seen = false;
  if (interim) return length;
  if (followed) {
    long redirects = 0;
    curl_easy_getinfo(t->easy, CURLINFO_REDIRECT_COUNT, &redirects);
    if (redirects >= kMaxRedirects)
      return t->refuse_head("too many redirects (" + std::to_string(kMaxRedirects) +
                            " followed, and the server asked for another)");
    return length;
  }
  t->response.status = code;
  t->mark_head(Clock::now());
  // A probe needs the status only; ending here drops the connection.
  if (t->timeouts.head_only) return 0;
  if (auto refused = t->plan_decoding()) {
    t->response.undecodable = true;
    t->response.read_error = std::move(*refused);
    t->stopped = true;
    return 0;
  }
  return length;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  return within_memory(*t, std::size_t{0}, [&] { return take_header(t, data, size, n); });
}

std::size_t take_body(Transfer* t, char* data, std::size_t size, std::size_t n) {
  const Clock::time_point now = Clock::now();
  if (!t->head) {
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->response.status);
    t->mark_head(now);
  }
  if (t->timeouts.head_only || t->over_received()) return 0;
  const std::size_t length = size * n;
  if (!t->take_wire({data, length})) return 0;
  t->last_event = now;
  if (now >= t->whole_deadline) {
    t->response.whole_deadline_elapsed = true;
    t->response.read_error = "total read deadline elapsed (each chunk arrived within the " +
                             duration_text(t->timeouts.idle) + " idle window, but the stream never finished)";
    t->stopped = true;
    return 0;
  }
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  return within_memory(*t, std::size_t{0}, [&] { return take_body(t, data, size, n); });
}

// libcurl's account of what it reads, here only to count the bytes of each
// reply's body as they come off the wire, before libcurl takes off the chunks
// (CURLINFO_DATA_IN): a chunk extension or padding that libcurl skips never
// reaches on_body, and so counts only here.
int on_debug(CURL*, curl_infotype type, char*, std::size_t size, void* user) {
  if (type == CURLINFO_DATA_IN) static_cast<Transfer*>(user)->received += size;
  return 0;
}

// Called after each round of reads, whether or not it gave the body
// anything: past the cap on bytes received, the read ends here. Before the
// reply's head the bytes were the body of a redirect being followed, which
// never reaches on_body: the exchange ends in it, with the redirect's head
// standing for the reply that never came.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->stopped) return 0;
  return within_memory(*t, 1, [t] {
    if (!t->over_received()) return 0;
    if (!t->head) {
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->response.status);
      t->response.in_redirect = true;
      t->mark_head(Clock::now());
    }
    return 1;
  });
}

// Whether anything waits to be read on an idle connection, a close included,
// other than empty lines: a client may ignore those before a status line,
// and they are read and dropped here. (No TLS record starts with CR or LF.)
bool has_arrived(curl_socket_t fd) {
  for (int round = 0; round < 4; ++round) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) == 0) return false;
    char bytes[64];
    const ssize_t n = ::recv(fd, bytes, sizeof bytes, MSG_PEEK | MSG_DONTWAIT);
    if (n <= 0 ||
        std::string_view(bytes, static_cast<std::size_t>(n)).find_first_not_of("\r\n") != std::string_view::npos)
      return true;
    if (::recv(fd, bytes, static_cast<std::size_t>(n), MSG_DONTWAIT) != n) return true;
  }
  return true;
}

// Sends at once the acknowledgement of what was read on `fd`, which the
// kernel would otherwise hold back to go with the next request. A server
// whose writes wait for it (Nagle's algorithm) holds whatever it sent after
// the reply until then; acknowledged now, that arrives while the connection
// is idle, where the check before the next request finds it, rather than
// after that request, where it would be read as its reply.
void acknowledge_now(curl_socket_t fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

// The process's one poll thread and its multi handle. Built on first use in
// each process and never freed, like the runtime it serves; the thread ends
// only when the host stops the runtime at its exit.
class Engine {
 public:
  // This process's engine with its poll thread running; the system's
  // refusal of the thread, which the next call asks for again.
  static std::expected<Engine*, platform::SysError> started() {
    Engine& e = engines_.get();
    if (!engines_.closed()) {
      if (auto start = e.start(); !start) return std::unexpected(std::move(start.error()));
    }
    return &e;
  }

  // Ends this process's poll thread and waits for it. Transfers in flight
  // stay where they are and never complete.
  static void stop() {
    if (Engine* e = engines_.close()) e->stop_thread();
  }

  // Hands the share of a pool that is gone to the poll thread, which closes
  // its connections; nothing else may touch the sockets it tracks.
  // Without memory to hand it over, the share and its connections stay
  // until the process ends.
  static void retire(CURLSH* share) noexcept {
    if (Engine* e = engines_.built()) {
      try {
        std::lock_guard lock(e->mutex_);
        e->retired_.push_back(share);
      } catch (const std::bad_alloc&) {
        return;
      }
      curl_multi_wakeup(e->multi_);
    }
  }

  explicit Engine(std::uint64_t g) : generation(g), multi_(make_multi()) {}

  static CURLM* make_multi() {
    CURLM* multi = without_forks([] { return curl_multi_init(); });
    // Beyond this many connections in a pool, each transfer that ends closes
    // the oldest idle one.
    if (multi) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(kMaxConnections));
    return multi;
  }

  // Only an engine that lost the race to be this process's is ever
  // destroyed, unstarted.
  ~Engine() { curl_multi_cleanup(multi_); }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Once stopped, nothing starts.
  std::expected<void, platform::SysError> start() {
    if (running_.load(std::memory_order_acquire)) return {};
    std::lock_guard lock(stop_mutex_);
    if (stopping_.load(std::memory_order_acquire) || thread_.joinable()) return {};
    // A multi handle libcurl could not make for want of memory is asked for
    // again, as the thread is.
    if (!multi_) multi_ = make_multi();
    if (!multi_) return std::unexpected(platform::thread_refused(ENOMEM, "run the inference client"));
    auto thread = platform::start_thread([this] { run(); }, "run the inference client");
    if (!thread) return std::unexpected(std::move(thread.error()));
    thread_ = std::move(*thread);
    running_.store(true, std::memory_order_release);
    return {};
  }

  std::uint64_t submit(std::unique_ptr<Transfer> t) {
    const std::uint64_t id = next_id_.fetch_add(1, std::memory_order_relaxed);
    t->id = id;
    t->engine = this;
    {
      std::lock_guard lock(mutex_);
      adds_.push_back(std::move(t));
    }
    curl_multi_wakeup(multi_);
    return id;
  }

  // Without memory to hand it over, the cancel is lost: the exchange runs
  // to its end, and what it gives is dropped.
  void cancel(std::uint64_t id) noexcept {
    try {
      std::lock_guard lock(mutex_);
      cancels_.push_back(id);
    } catch (const std::bad_alloc&) {
      return;
    }
    curl_multi_wakeup(multi_);
  }

  const std::uint64_t generation;

  // The callbacks libcurl makes on the poll thread for the sockets of every
  // transfer.
  static curl_socket_t on_open(void* user, curlsocktype, curl_sockaddr* address) {
    auto* t = static_cast<Transfer*>(user);
    // libcurl sends a request again by itself when a reused connection dies
    // before any of its reply; the server may have read it already.
    if (t->unanswered) {
      refuse_resend(*t);
      return CURL_SOCKET_BAD;
    }
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) {
      t->socket_errno = errno;
      return CURL_SOCKET_BAD;
    }
    const bool kept = within_memory(*t, false, [&] {
      t->opened.reserve(t->opened.size() + 1);
      Socket& s = t->engine->sockets_[fd] = Socket{};
      s.serial = ++t->engine->next_serial_;
      t->opened.push_back(fd);
      return true;
    });
    if (kept) return fd;
    t->engine->forget(fd);
    ::close(fd);
    return CURL_SOCKET_BAD;
  }

  static int on_close(void* user, curl_socket_t fd) {
    static_cast<Engine*>(user)->forget(fd);
    return ::close(fd);
  }

  static int on_request(void* user, char* peer_ip, char*, int peer_port, int local_port) {
    auto* t = static_cast<Transfer*>(user);
    // Each response's bytes count alone, from its request on: a redirect's
    // body is over. Not from its status line, which a redirect's trailers
    // could imitate.
    t->received = 0;
    return within_memory(*t, false, [&] { return t->engine->claim(*t, peer_ip, peer_port, local_port); })
               ? CURL_PREREQFUNC_OK
               : CURL_PREREQFUNC_ABORT;
  }

 private:
  // A socket libcurl opened through on_open. Its addresses are learnt when
  // its first request goes out; libcurl names the connection of a request by
  // them alone.
  struct Socket {
    std::uint64_t serial = 0;
    bool known = false;
    int local_port = 0;
    int peer_port = 0;
    std::string peer_ip;
    std::size_t requests = 0;  // requests sent on it
  };

  // The connection died under a request that went out: the exchange fails,
  // with what libcurl said of that connection, and the retry policy decides.
  static void refuse_resend(Transfer& t) {
    t.head_error = t.errbuf[0] ? std::string(t.errbuf) : std::string("Empty reply from server");
  }

  void stop_thread() {
    std::lock_guard lock(stop_mutex_);
    stopping_.store(true, std::memory_order_release);
    curl_multi_wakeup(multi_);
    if (thread_.joinable()) thread_.join();
  }

  static bool learn(curl_socket_t fd, Socket& s) {
    sockaddr_storage local{}, peer{};
    socklen_t local_size = sizeof local, peer_size = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0)
      return false;
    char text[INET6_ADDRSTRLEN] = {};
    if (peer.ss_family == AF_INET) {
      const auto& p = reinterpret_cast<const sockaddr_in&>(peer);
      s.local_port = ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port);
      s.peer_port = ntohs(p.sin_port);
      if (!inet_ntop(AF_INET, &p.sin_addr, text, sizeof text)) return false;
    } else if (peer.ss_family == AF_INET6) {
      const auto& p = reinterpret_cast<const sockaddr_in6&>(peer);
      s.local_port = ntohs(reinterpret_cast<const sockaddr_in6&>(local).sin6_port);
      s.peer_port = ntohs(p.sin6_port);
      if (!inet_ntop(AF_INET6, &p.sin6_addr, text, sizeof text)) return false;
    } else {
      return false;
    }
    s.peer_ip = text;
    s.known = true;
    return true;
  }

  // The socket of the connection a request of `t` is about to go out on.
  std::pair<curl_socket_t, Socket*> find(Transfer& t, std::string_view peer_ip, int peer_port, int local_port) {
    for (curl_socket_t fd : t.opened)
      if (auto it = sockets_.find(fd); it != sockets_.end() && !it->second.known && learn(fd, it->second))
        by_port_.emplace(it->second.local_port, fd);
    for (auto [it, end] = by_port_.equal_range(local_port); it != end; ++it) {
      Socket& s = sockets_.at(it->second);
      if (s.peer_port == peer_port && s.peer_ip == peer_ip) return {it->second, &s};
    }
    return {CURL_SOCKET_BAD, nullptr};
  }

  // Whether a request of `t` may go out on the connection libcurl chose: not
  // when the connection served a request before and something arrived on it
  // since that request's reply ended, which no request asked for. (One
  // request at a time: no connection is multiplexed.)
  bool claim(Transfer& t, std::string_view peer_ip, int peer_port, int local_port) {
    if (t.unanswered) {
      // libcurl's own resend, on another connection of the pool.
      refuse_resend(t);
      return false;
    }
    auto [fd, s] = find(t, peer_ip, peer_port, local_port);
    if (s && s->requests > 0 && has_arrived(fd)) {
      t.spoiled = true;
      return false;
    }
    t.unanswered = true;
    t.socket = fd;
    if (s) {
      t.socket_serial = s->serial;
      ++s->requests;
    }
    return true;
  }

  // After a reply came whole on the connection of `t`, which stays open.
  void replied(const Transfer& t) {
    if (t.socket == CURL_SOCKET_BAD) return;
    if (auto it = sockets_.find(t.socket); it != sockets_.end() && it->second.serial == t.socket_serial)
      acknowledge_now(t.socket);
  }

  void forget(curl_socket_t fd) {
    auto it = sockets_.find(fd);
    if (it == sockets_.end()) return;
    if (it->second.known)
      for (auto [at, end] = by_port_.equal_range(it->second.local_port); at != end; ++at)
        if (at->second == fd) {
          by_port_.erase(at);
          break;
        }
    sockets_.erase(it);
  }

  // The pool's state in this process; a forked child's first transfer on a
  // pool of its parent's makes a new one.
  HttpClient::Pool::State& state_of(HttpClient::Pool& pool) {
    if (!pool.state || pool.state->generation != generation) pool.state = new HttpClient::Pool::State(generation);
    return *pool.state;
  }

  void finish(Transfer* raw) {
    auto it = active_.find(raw->id);
    std::unique_ptr<Transfer> t = std::move(it->second);
    active_.erase(it);
    if (t->placed) curl_multi_remove_handle(multi_, t->easy);
    HttpClient::Done done = std::move(t->done);
    HttpResponse response = std::move(t->response);
    std::shared_ptr<HttpClient::Pool> pool = t->pool;
    const bool placed = t->placed;
    t.reset();  // the easy handle goes before its pool may
    HttpClient::Pool::State& state = *pool->state;
    if (placed) {
      --state.placed;
      if (!state.waiting.empty()) vacated_.push_back(pool);
    }
    if (--state.in_flight == 0) {
      state.idle_since = Clock::now();
      if (!state.resting) {
        state.resting = true;
        resting_.push_back(pool);
      }
    }
    pool.reset();
    done(std::move(response));
  }

  // Starts the waiting transfers of the pools where places came free, in
  // order of arrival.
  void fill_vacated() {
    while (!vacated_.empty()) {
      std::shared_ptr<HttpClient::Pool> pool = std::move(vacated_.back());
      vacated_.pop_back();
      HttpClient::Pool::State& state = *pool->state;
      while (state.placed < kMaxConnections && !state.waiting.empty()) {
        const std::uint64_t id = state.waiting.front();
        state.waiting.pop_front();
        if (auto it = active_.find(id); it != active_.end() && it->second->waiting) place(it->second.get());
      }
    }
  }

  // Drops the shares of the pools that have been idle for kIdleClose, which
  // closes their connections, and of the pools that are gone.
  void close_idle(Clock::time_point now) {
    std::erase_if(resting_, [now](const std::weak_ptr<HttpClient::Pool>& weak) {
      std::shared_ptr<HttpClient::Pool> pool = weak.lock();
      if (!pool) return true;
      HttpClient::Pool::State& state = *pool->state;
      if (state.in_flight == 0 && now - state.idle_since < kIdleClose) return false;
      if (state.in_flight == 0 && state.share) {
        curl_share_cleanup(state.share);
        state.share = nullptr;
        state.used = false;
      }
      state.resting = false;
      return true;
    });
  }

  // Fails the transfer, with `why` as the exchange's error.
  void refuse(Transfer* t, const char* why) {
    try {
      t->response.end = HttpResponse::End::kSendFailed;
      t->response.send_error = why;
    } catch (const std::bad_alloc&) {
      return fail_short(t);
    }
    finish(t);
  }

  // Fails the transfer for want of memory: what it had of the response goes.
  void fail_short(Transfer* t) {
    t->response = HttpResponse{};
    t->response.end = HttpResponse::End::kOutOfMemory;
    finish(t);
  }

  // Fails a transfer that was never admitted for want of memory.
  static void fail_short(std::unique_ptr<Transfer> t) {
    HttpClient::Done done = std::move(t->done);
    t.reset();
    HttpResponse response;
    response.end = HttpResponse::End::kOutOfMemory;
    done(std::move(response));
  }

  // Makes room in `v` for `n` elements, growing as push_back would.
  template <class Vector>
  static void room_for(Vector& v, std::size_t n) {
    if (v.capacity() < n) v.reserve(std::max(n, 2 * v.capacity()));
  }

  // `t` stays the caller's where this throws before taking it; once taken,
  // it is ended by what throws after.
  void admit(std::unique_ptr<Transfer>& t) {
    // What ending a transfer takes is had now, where a shortage fails the
    // transfer before it is counted: ending one (finish, expire) then
    // needs no memory, nor does handing its response over.
    room_for(ended_, active_.size() + 1);
    room_for(vacated_, active_.size() + 1);
    room_for(resting_, resting_.size() + active_.size() + 1);
    active_.reserve(active_.size() + 1);
    HttpClient::Pool::State& state = state_of(*t->pool);
    Transfer* raw = t.get();
    active_.emplace(raw->id, std::move(t));
    ++state.in_flight;
    // No scheme is guessed: libcurl would take 127.0.0.1:11434 for http://127.0.0.1:11434.
    if (!starts_with_nocase(raw->request.url, "http://") && !starts_with_nocase(raw->request.url, "https://"))
      return refuse(raw, "URL has no http:// or https:// scheme");
    if (state.placed < kMaxConnections) return place(raw);
    raw->waiting = true;
    state.waiting.push_back(raw->id);
  }

  void place(Transfer* t) {
    HttpClient::Pool::State& state = *t->pool->state;
    t->waiting = false;
    if (!state.share && !(state.share = make_share())) return refuse(t, "cannot create the connection pool");
    state.used = true;
    CURL* e = without_forks([] { return curl_easy_init(); });
    t->easy = e;
    bool ok = e != nullptr;
    if (ok) {
      curl_easy_setopt(e, CURLOPT_URL, t->request.url.c_str());
      curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
      curl_easy_setopt(e, CURLOPT_SHARE, state.share);
      curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
      // A connection idle for longer is closed rather than reused, also in a
      // pool that is never idle as a whole.
      curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(kIdleClose.count()));
      curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
      curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
      // One request at a time on a connection, so that a connection is idle
      // between replies and whatever arrives then answers nothing.
      curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
      // Servers and proxies compress unasked, too. The codings are offered in
      // a header of the request's own rather than through libcurl's option,
      // which would have libcurl stack decoders of its own; the transfer
      // undoes them as the body arrives, and libcurl only takes off the chunks.
      curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
      // Local servers are reached directly, never through a proxy from the environment.
      curl_easy_setopt(e, CURLOPT_PROXY, "");
      if (t->request.fresh_connection) curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
      curl_easy_setopt(e, CURLOPT_HEADERDATA, t);
      curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
      curl_easy_setopt(e, CURLOPT_WRITEDATA, t);
      // The body's bytes are counted as they come off the wire, its framing
      // with them, which only libcurl's debug account of its reads shows;
      // nothing is logged. The progress callback ends a read past the cap
      // when the bytes gave the body nothing.
      curl_easy_setopt(e, CURLOPT_VERBOSE, 1L);
      curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, on_debug);
      curl_easy_setopt(e, CURLOPT_DEBUGDATA, t);
      curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
      curl_easy_setopt(e, CURLOPT_XFERINFODATA, t);
      curl_easy_setopt(e, CURLOPT_PRIVATE, t);
      curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, on_open);
      curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, t);
      curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, on_close);
      curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
      curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, on_request);
      curl_easy_setopt(e, CURLOPT_PREREQDATA, t);
      t->headers = curl_slist_append(t->headers, "Expect:");
      t->headers = curl_slist_append(t->headers, "Accept-Encoding: gzip, deflate");
      if (t->request.post) {
        t->headers = curl_slist_append(t->headers, "Content-Type: application/json");
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request.body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->request.body.data());
      }
      if (t->request.bearer) {
        // curl's own bearer authentication is dropped on a redirect to
        // another host, where a header set by hand would follow it.
        curl_easy_setopt(e, CURLOPT_HTTPAUTH, CURLAUTH_BEARER);
        curl_easy_setopt(e, CURLOPT_XOAUTH2_BEARER, t->request.bearer->c_str());
      }
      curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
      ok = curl_multi_add_handle(multi_, e) == CURLM_OK;
    }
    if (!ok) return refuse(t, "cannot start the HTTP transfer");
    t->placed = true;
    ++state.placed;
  }

  // The connection libcurl chose had something waiting on it: the request
  // never went out, and goes out again on a connection of its own.
  void start_again(Transfer* t) {
    curl_multi_remove_handle(multi_, t->easy);
    t->start_again();
    curl_easy_setopt(t->easy, CURLOPT_FRESH_CONNECT, 1L);
    if (curl_multi_add_handle(multi_, t->easy) == CURLM_OK) return;
    t->placed = false;
    --t->pool->state->placed;
    if (!t->pool->state->waiting.empty()) vacated_.push_back(t->pool);
    refuse(t, "cannot start the HTTP transfer");
  }

  // Ends what has run out of time; returns the nearest deadline still ahead.
  Clock::time_point expire(Clock::time_point now) {
    Clock::time_point nearest = now + std::chrono::seconds(1);
    std::vector<Transfer*>& ended = ended_;
    ended.clear();
    for (auto& [id, t] : active_) {
      Clock::time_point due;
      if (!t->head) {
        due = t->timeouts.head_deadline;
        if (now >= due) {
          t->response.end = HttpResponse::End::kHeadDeadline;
          ended.push_back(t.get());
          continue;
        }
      } else {
        due =
            std::min(t->last_event + std::chrono::duration_cast<Clock::duration>(t->timeouts.idle), t->whole_deadline);
        if (now >= due) {
          t->response.end = HttpResponse::End::kComplete;
          t->response.read_error = "deadline has elapsed";
          t->response.whole_deadline_elapsed = now >= t->whole_deadline;
          ended.push_back(t.get());
          continue;
        }
      }
      nearest = std::min(nearest, due);
    }
    for (Transfer* t : ended) finish(t);
    return nearest;
  }

  void conclude(Transfer* t, CURLcode code) {
    if (t->short_of_memory) return fail_short(t);
    if (t->spoiled && code == CURLE_ABORTED_BY_CALLBACK) return start_again(t);
    if (code == CURLE_OK) replied(*t);
    // A head that ended but was not taken for the reply (a redirect
    // libcurl chose not to follow) is the reply.
    if (!t->head && code == CURLE_OK && !t->inside_head) {
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->response.status);
      t->mark_head(Clock::now());
    }
    if (!t->head && code == CURLE_BAD_CONTENT_ENCODING) {
      // libcurl refuses more transfer codings than it stacks itself (as
      // many as the client decodes) before the head reaches the client: the
      // reply came, and would not decode again.
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->response.status);
      t->mark_head(Clock::now());
      t->response.undecodable = true;
      t->response.read_error = Transfer::too_many_codings();
      t->stopped = true;
    }
    if (!t->head) {
      t->response.end = HttpResponse::End::kSendFailed;
      if (t->head_error) t->response.send_error = *t->head_error;
      else if (code == CURLE_OK) t->response.send_error = "connection closed before the response head was complete";
      else if (code == CURLE_OUT_OF_MEMORY)
        // What libcurl reports for a header line that reaches its 100 KiB limit.
        t->response.send_error = "response header line too long (100 KiB or more)";
      else if (t->socket_errno == EMFILE || t->socket_errno == ENFILE)
        // libcurl says only that it could not connect.
        t->response.send_error =
            "no file descriptor left for a connection (" + platform::errno_text(t->socket_errno) + ")";
      else t->response.send_error = t->curl_error(code);
    } else {
      t->response.end = HttpResponse::End::kComplete;
      if (code == CURLE_OK && !t->stopped) t->end_decodings();
      else if (code != CURLE_OK && !t->stopped && !t->timeouts.head_only) {
        t->response.read_error = t->curl_error(code);
      }
    }
    finish(t);
  }

  void run() {
    while (!stopping_.load(std::memory_order_acquire)) {
      std::vector<std::unique_ptr<Transfer>> adds;
      std::vector<std::uint64_t> cancels;
      std::vector<CURLSH*> retired;
      {
        std::lock_guard lock(mutex_);
        adds.swap(adds_);
        cancels.swap(cancels_);
        retired.swap(retired_);
      }
      for (CURLSH* share : retired) curl_share_cleanup(share);
      for (auto& t : adds) {
        const std::uint64_t id = t->id;
        try {
          admit(t);
        } catch (const std::bad_alloc&) {
          if (t) fail_short(std::move(t));
          else if (auto it = active_.find(id); it != active_.end()) fail_short(it->second.get());
        }
      }
      for (std::uint64_t id : cancels)
        if (auto it = active_.find(id); it != active_.end()) {
          it->second->response.end = HttpResponse::End::kCancelled;
          finish(it->second.get());
        }
      fill_vacated();

      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        Transfer* t = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
        try {
          conclude(t, msg->data.result);
        } catch (const std::bad_alloc&) {
          fail_short(t);
        }
      }

      const Clock::time_point now = Clock::now();
      if (now >= next_idle_check_) {
        close_idle(now);
        next_idle_check_ = now + std::chrono::seconds(1);
      }
      const Clock::time_point nearest = expire(now);
      fill_vacated();
      long curl_ms = -1;
      curl_multi_timeout(multi_, &curl_ms);
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nearest - now).count() + 1;
      if (curl_ms >= 0) wait = std::min<long>(wait, curl_ms);
      curl_multi_poll(multi_, nullptr, 0, static_cast<int>(std::clamp<long>(wait, 0, 1000)), nullptr);
    }
  }

  static inline PerProcess<Engine> engines_;

  CURLM* multi_ = nullptr;
  std::thread thread_;
  std::atomic<bool> running_{false};  // thread_ was started
  std::atomic<bool> stopping_{false};
  std::mutex stop_mutex_;
  std::atomic<std::uint64_t> next_id_{1};
  std::mutex mutex_;
  std::vector<std::unique_ptr<Transfer>> adds_;
  std::vector<std::uint64_t> cancels_;
  std::vector<CURLSH*> retired_;
  // The rest is the poll thread's alone.
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> active_;
  std::vector<std::weak_ptr<HttpClient::Pool>> resting_;
  std::vector<std::shared_ptr<HttpClient::Pool>> vacated_;
  std::vector<Transfer*> ended_;  // expire's, kept for its capacity
  std::unordered_map<curl_socket_t, Socket> sockets_;
  std::unordered_multimap<int, curl_socket_t> by_port_;  // the known sockets by local port
  std::uint64_t next_serial_ = 0;
  Clock::time_point next_idle_check_{};
};

}  // namespace

HttpClient::Pool::~Pool() {
  // A pool a forked child inherited keeps its parent's connections: closing
  // them here could end the parent's exchanges (a TLS close, for one).
  if (!state || state->generation != process_generation()) return;
  if (state->share) {
    if (state->used) Engine::retire(state->share);
    else curl_share_cleanup(state->share);
  }
  delete state;
}

void stop_poll_thread() { Engine::stop(); }

std::expected<std::shared_ptr<HttpClient>, std::string> HttpClient::create() {
  static const CURLcode global = without_forks([] { return curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(global)));
  auto pool = std::make_shared<Pool>();
  pool->state = new Pool::State(process_generation());
  pool->state->share = make_share();
  if (!pool->state->share) return std::unexpected(std::string("cannot create the connection pool"));
  std::shared_ptr<HttpClient> client(new HttpClient());
  client->pool_ = std::move(pool);
  return client;
}

HttpClient::~HttpClient() = default;

HttpClient::CancelHook HttpClient::start(HttpRequest request, HttpTimeouts timeouts, Done done) {
  auto t = std::make_unique<Transfer>();
  t->pool = pool_;
  t->request = std::move(request);
  t->timeouts = timeouts;
  t->done = std::move(done);
  auto engine = Engine::started();
  if (!engine) {
    // Nothing would ever end the exchange: it fails as one never sent.
    HttpResponse response;
    response.send_error = engine.error().display();
    t->done(std::move(response));
    return [] {};
  }
  const std::uint64_t id = (*engine)->submit(std::move(t));
  return [engine = *engine, id] { engine->cancel(id); };
}

}  // namespace sorv::inference
