/*
 * Shared pieces of the HTTP layer, the same for every protocol. Header storage folds field names
 * to lower case so lookups ignore case. A Responder delivers one answer at most, and sends a 500
 * if it is dropped or replaced unused. Two lazily built JobPool instances take work off the
 * workers: file_pool for blocking file jobs and waiting_pool for handlers wrapped by waiting(),
 * which a ClientWatch can skip once the peer is gone. Plain helpers cover dates, percent escapes,
 * request targets, Transfer-Encoding and token lists.
 */
#include "tavrolune-websrv/src/server/http.hpp"

#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "tavrolune-core/src/thread.hpp"

namespace tavrolune_websrv::server {

namespace {

// Field names and the tokens compared here are ASCII, whose case is folded here without the C
// library's locale look-up on every character.
constexpr char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Both sides are folded with lower(), so only ASCII letters match across case; other bytes must be
// equal.
bool equal_nocase(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// Copies the text and folds each ASCII letter in place; other bytes pass unchanged.
std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lower(c);
    return out;
}

// -1 marks a character that is not a hexadecimal digit; percent_decode then leaves the escape as
// it is.
int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Indexed by tm_wday and tm_mon from gmtime_r, and by parse_http_date to find the month number.
constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days from 1970-01-01 to the given civil date (proleptic Gregorian), without the C library's
// time-zone handling.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
    // Counts years from March, so February and its leap day come last in each year. Example,
    // 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080; 4*146097 + 135080 - 719468
    // = 0.
    y -= m <= 2 ? 1 : 0;
    // Rounds toward minus infinity for negative years, so each era is one 400-year cycle of 146097
    // days.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Day of the March-based year: for m = 3, the factor is 0 and doy = d - 1; January and
    // February get 9 and 10, after December.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

void Headers::add(std::string_view name, std::string_view value) {
    // Duplicates are kept: a second add of the same name gives a second field, in arrival order.
    fields_.push_back({lowered(name), std::string(value)});
}

void Headers::set(std::string_view name, std::string_view value) {
    // Every field of the name goes first, so the new one ends up last in the order.
    remove(name);
    add(name, value);
}

void Headers::remove(std::string_view name) {
    std::erase_if(fields_, [&](const Field& f) { return equal_nocase(f.name, name); });
}

// The view points into the stored field; add, set or remove may move or erase it, so copy it
// before changing the headers.
std::optional<std::string_view> Headers::get(std::string_view name) const {
    for (const Field& f : fields_)
        if (equal_nocase(f.name, name)) return std::string_view(f.value);
    return std::nullopt;
}

bool ConnectionInfo::peer_is_loopback() const noexcept {
    in_addr v4{};
    // An IPv4 text is loopback when its first octet is 127: ntohl puts that octet in the top eight
    // bits.
    if (::inet_pton(AF_INET, peer_address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, peer_address.c_str(), &v6) != 1) return false;
    static const in6_addr loopback = IN6ADDR_LOOPBACK_INIT;
    if (std::equal(std::begin(v6.s6_addr), std::end(v6.s6_addr), std::begin(loopback.s6_addr))) return true;
    // ::ffff:127.x.y.z, an IPv4 peer seen through a dual-stack socket.
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // The first twelve bytes must be the mapped prefix and byte 12, the first IPv4 octet, must be
    // 127.
    return std::equal(std::begin(kMapped), std::end(kMapped), v6.s6_addr) && v6.s6_addr[12] == 127;
}

// Exact, case-sensitive match on the capture name; the first match wins. An empty view means both
// "no such capture" and an empty value.
std::string_view Request::param(std::string_view name) const {
    for (const auto& [key, value] : params)
        if (key == name) return value;
    return {};
}

Response Response::with_type(int code, std::string_view content_type, std::string text) {
    Response r(code, std::move(text));
    r.headers.set("content-type", content_type);
    return r;
}

Responder::Responder(Deliver deliver) : deliver_(std::move(deliver)) {}

Responder& Responder::operator=(Responder&& other) noexcept {
    if (this != &other) {
        // The answer this responder still owes is sent as a 500 before the other's callback
        // replaces it.
        if (deliver_) deliver_(Response(500));
        deliver_ = std::move(other.deliver_);
        other.deliver_ = nullptr;
    }
    return *this;
}

Responder::~Responder() {
    // A handler that lost its responder must not leave the client waiting for ever.
    if (deliver_) deliver_(Response(500));
}

// The callback is moved out before it runs, so a second call, or the destructor, finds nothing and
// sends nothing.
void Responder::operator()(Response response) {
    if (!deliver_) return;
    auto deliver = std::move(deliver_);
    deliver_ = nullptr;
    deliver(std::move(response));
}

Handler sync(std::function<Response(Request&)> handler) {
    // The handler's response goes straight to the responder, before the returned handler returns.
    return [handler = std::move(handler)](Request& request, Responder respond) { respond(handler(request)); };
}

namespace {

// Threads that take jobs in order of submission: started as jobs come, up to a bound, and kept
// for later ones. The pool owns them: joining it (or destroying it) lets them run what is still
// queued and joins them; a job submitted after a join starts a thread anew.
class JobPool {
public:
    // most_threads bounds the threads started; most_queued bounds the jobs waiting, and submit
    // refuses one past it.
    JobPool(std::string name, std::size_t most_threads, std::size_t most_queued)
        : name_(std::move(name)), most_threads_(most_threads), most_queued_(most_queued) {}
    JobPool(const JobPool&) = delete;
    JobPool& operator=(const JobPool&) = delete;

    ~JobPool() { join(); }

    // stopping_ is raised under the lock, and the threads are moved out so that submit can start
    // new ones meanwhile.
    void join() {
        std::vector<std::jthread> threads;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            threads.swap(threads_);
        }
        wake_.notify_all();
        // Destroying each jthread joins it. A thread only leaves run() once the queue is empty, so
        // jobs still queued run first.
        threads.clear();  // each runs what is queued before it sees the stop
        std::lock_guard lock(mutex_);
        // Reset so that a later submit starts threads that wait for work again instead of leaving
        // at once.
        stopping_ = false;
    }

    bool submit(std::function<void()> job) {
        std::lock_guard lock(mutex_);
        // Refused when full, and the job is not queued; waiting() answers 503 for that.
        if (queued_.size() >= most_queued_) return false;
        queued_.push_back(std::move(job));
        // A thread is started only when the idle threads are fewer than the queued jobs. Example:
        // 2 idle and 3 queued starts one, as long as the bound allows it.
        if (idle_ < queued_.size() && threads_.size() < most_threads_) {
            auto started = tavrolune::start_named_thread(name_, [this](const std::stop_token&) { run(); });
            // Without a new thread, the threads there are take the job in turn.
            if (started) threads_.push_back(std::move(*started));
        }
        wake_.notify_one();
        return true;
    }

private:
    // idle_ counts threads blocked in the wait, and submit reads it to decide whether a new thread
    // is needed.
    void run() {
        std::unique_lock lock(mutex_);
        while (true) {
            ++idle_;
            wake_.wait(lock, [this] { return !queued_.empty() || stopping_; });
            --idle_;
            // Reached only when stopping_ is set; with jobs left, the thread keeps taking them.
            if (queued_.empty()) return;  // stopping, and nothing left to run
            std::function<void()> job = std::move(queued_.front());
            queued_.pop_front();
            // The job runs without the lock, so other threads and submit can go on while it
            // blocks.
            lock.unlock();
            job();
            job = nullptr;  // what the job holds goes before the next wait
            lock.lock();
        }
    }

    const std::string name_;
    const std::size_t most_threads_;
    const std::size_t most_queued_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queued_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
    std::vector<std::jthread> threads_;  // last: joined before the members they use go
};

JobPool& file_pool() {
    // Four threads, and a queue bounded by the largest size_t, so submit does not refuse here and
    // run_blocking drops its result.
    static JobPool pool("file_jobs", 4, std::numeric_limits<std::size_t>::max());
    return pool;
}

JobPool& waiting_pool() {
    static JobPool pool("waiting_jobs", kWaitingThreads, kWaitingQueue);
    return pool;
}

}  // namespace

void run_blocking(std::function<void()> job) { (void)file_pool().submit(std::move(job)); }

bool run_waiting(std::function<void()> job) { return waiting_pool().submit(std::move(job)); }

void join_job_threads() {
    // File jobs are joined first, then the waiting pool; each join runs what its queue still
    // holds.
    file_pool().join();
    waiting_pool().join();
}

ClientWatch::ClientWatch(int socket) : socket_(socket) {}

void ClientWatch::gone() noexcept {
    std::lock_guard lock(mutex_);
    gone_ = true;
    // From now on abandoned() answers true without touching the socket, which may then be closed
    // or reused.
    socket_ = -1;
}

bool ClientWatch::abandoned() const noexcept {
    std::lock_guard lock(mutex_);
    if (gone_) return true;
    // Without a socket and without gone(), there is nothing to ask: the client counts as waiting.
    if (socket_ < 0) return false;
    // The peer that shut its side of the connection no longer reads an answer; unread bytes do not
    // hide that, as they would from a read.
    pollfd p{socket_, POLLRDHUP, 0};
    // A timeout of 0 makes the poll only a check, never a wait; a hang-up or error also counts as
    // abandoned.
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

bool Request::abandoned() const noexcept { return watch && watch->abandoned(); }

Handler waiting(std::function<Response(Request&)> handler) {
    // Shared, so every copy of the returned Handler calls the same wrapped function.
    auto shared = std::make_shared<std::function<Response(Request&)>>(std::move(handler));
    return [shared](Request& request, Responder respond) {
        // The job keeps its own copy of the request: the connection's may change meanwhile.
        auto job = std::make_shared<std::pair<Request, Responder>>(request, std::move(respond));
        const bool taken = run_waiting([shared, job] {
            // Nobody waits for the answer any more: nothing is run for it.
            if (job->first.abandoned()) return;
            job->second((*shared)(job->first));
        });
        // On refusal the job was never queued, so the responder is still here and answers 503 at
        // once.
        if (!taken) {
            Response busy = Response::with_type(503, "text/plain; charset=utf-8",
                                                "The server is busy; try again shortly");
            busy.headers.set("retry-after", "1");
            job->second(std::move(busy));
        }
    };
}

void append_field_text(std::string& out, std::string_view text) {
    // Built with an explicit length of 3: a plain literal would stop at the NUL and leave it out
    // of the set.
    static constexpr std::string_view kBreaks("\r\n\0", 3);
    while (!text.empty()) {
        const auto at = text.find_first_of(kBreaks);
        out.append(text.substr(0, at));
        if (at == std::string_view::npos) return;
        // Only the break character is skipped. Example: "a\r\nb" becomes "ab".
        text.remove_prefix(at + 1);
    }
}

bool clean_field_text(std::string_view text) noexcept {
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Only the codes listed get a phrase; any other, such as 402, gives an empty text.
std::string_view reason_phrase(int status) noexcept {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 426:
            return "Upgrade Required";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 503:
            return "Service Unavailable";
        case 505:
            return "HTTP Version Not Supported";
        default:
            return "";
    }
}

std::string http_date(std::int64_t unix_seconds) {
    const std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    // "Sun, 06 Nov 1994 08:49:37 GMT" is 29 characters; 32 holds it and its terminator for
    // four-digit years.
    char out[32];
    std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                  kDays[static_cast<std::size_t>(tm.tm_wday)], tm.tm_mday,
                  kMonths[static_cast<std::size_t>(tm.tm_mon)], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    return out;
}

// Both values are thread_local, so no lock is needed; the returned reference stays valid until the
// next call on the same thread.
const std::string& http_date_now() {
    // Made once a second per thread: every answer carries it.
    thread_local std::time_t second = -1;
    thread_local std::string text;
    const std::time_t now = std::time(nullptr);
    if (now != second) {
        second = now;
        text = http_date(static_cast<std::int64_t>(now));
    }
    return text;
}

// The day name at positions 0 to 2 is not read; the date comes only from the numbers and the month
// name.
std::optional<std::int64_t> parse_http_date(std::string_view text) {
    // "Sun, 06 Nov 1994 08:49:37 GMT": fixed positions.
    if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' ||
        text[16] != ' ' || text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT")
        return std::nullopt;
    auto number = [&](std::size_t at, std::size_t digits) -> std::optional<unsigned> {
        unsigned v = 0;
        for (std::size_t i = at; i < at + digits; ++i) {
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
            v = v * 10 + static_cast<unsigned>(text[i] - '0');
        }
        return v;
    };
    std::optional<unsigned> month;
    for (unsigned m = 0; m < kMonths.size(); ++m)
        if (text.substr(8, 3) == kMonths[m]) month = m + 1;
    const auto day = number(5, 2), year = number(12, 4), hour = number(17, 2), minute = number(20, 2),
               second = number(23, 2);
    if (!month || !day || !year || !hour || !minute || !second) return std::nullopt;
    // A second of 60 is accepted, so a leap second reads as the next minute's first second.
    if (*day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
    return days_from_civil(*year, *month, *day) * 86400 + std::int64_t{*hour} * 3600 +
           std::int64_t{*minute} * 60 + *second;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Needs two characters after the '%': a trailing "%4" or "%" is copied as it stands.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hex_value(text[i + 1]);
            const int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // Example: "%2F" gives hi 2 and lo 15, so the byte is 47, '/'.
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

bool split_target(std::string_view target, std::string& path, std::string& query) {
    if (target == "*") {
        path = "*";
        query.clear();
        return true;
    }
    // Anything but origin form or "*" must carry an http or https scheme; other targets are
    // refused.
    if (!target.starts_with('/')) {
        const auto scheme_end = target.find("://");
        if (scheme_end == std::string_view::npos) return false;
        const std::string_view scheme = target.substr(0, scheme_end);
        if (!equal_nocase(scheme, "http") && !equal_nocase(scheme, "https")) return false;
        target.remove_prefix(scheme_end + 3);
        const auto path_start = target.find_first_of("/?");
        target = path_start == std::string_view::npos ? std::string_view{} : target.substr(path_start);
    }
    const auto question = target.find('?');
    path = std::string(target.substr(0, question));
    query = question == std::string_view::npos ? std::string() : std::string(target.substr(question + 1));
    if (path.empty()) path = "/";
    return true;
}

bool transfer_codings_understood(const Headers& headers) noexcept {
    std::size_t codings = 0;
    bool chunked = false;
    bool present = false;
    for (const Headers::Field& field : headers) {
        // Names are stored lower-cased by Headers::add, so an exact comparison is enough.
        if (field.name != "transfer-encoding") continue;
        present = true;
        std::string_view rest = field.value;
        while (!rest.empty()) {
            const std::size_t comma = rest.find(',');
            std::string_view coding = rest.substr(0, comma);
            rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
            while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t'))
                coding.remove_prefix(1);
            while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t'))
                coding.remove_suffix(1);
            if (coding.empty()) continue;
            ++codings;
            // Holds only for the last coding seen; with codings == 1 that is the only one.
            // Example: "gzip, chunked" counts 2 and is refused.
            chunked = equal_nocase(coding, "chunked");
        }
    }
    // A field that is present but holds no coding counts 0 and is refused.
    return !present || (codings == 1 && chunked);
}

bool has_token(std::string_view list, std::string_view token) noexcept {
    while (!list.empty()) {
        const auto comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        // Items are trimmed of spaces and tabs first. Example: "keep-alive, Upgrade" holds
        // "upgrade".
        if (equal_nocase(item, token)) return true;
    }
    return false;
}

}  // namespace tavrolune_websrv::server
