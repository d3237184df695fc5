/*
 * Maps slash-separated configuration keys onto Config fields through one static table. Each entry
 * pairs a key with a setter, which converts a parsed JSON5 value and refuses a wrong type or range
 * with InvalidArgument, and a getter, which renders the field back as JSON text. insert_json5
 * trims the key, finds its entry by linear search, parses the text, and runs the setter on a copy
 * that replaces the config only on success; get_json renders through the same entry. Per-mode keys
 * take one value for every mode, or an object naming some of router, peer and client.
 */
#include "tavrolune-bus/src/config.hpp"

#include <cmath>
#include <functional>

#include "tavrolune-bus/src/json5.hpp"

namespace tavrolune_bus {

using tavrolune::Error;
using tavrolune::ErrorKind;
using tavrolune::Result;

namespace {

Error invalid(std::string what) { return Error{ErrorKind::InvalidArgument, std::move(what)}; }

std::string json_string(std::string_view s) { return json5::quote(s); }

// E.g. {"a", "b"} becomes ["a","b"], each item passed through json5::quote; an empty list gives
// [].
std::string json_strings(const std::vector<std::string>& list) {
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out += ',';
        out += json_string(list[i]);
    }
    return out + "]";
}

// Builds messages of the form "invalid type: <the value's type name>, expected <what the key
// takes>".
Error wrong_type(const json5::Value& v, std::string_view expected) {
    return invalid("invalid type: " + std::string(v.type_name()) + ", expected " + std::string(expected));
}

Result<std::string> to_string(const json5::Value& v) {
    if (const auto* s = v.as_string()) return *s;
    return wrong_type(v, "a string");
}

Result<bool> to_bool(const json5::Value& v) {
    if (const auto* b = v.as_bool()) return *b;
    return wrong_type(v, "a boolean");
}

Result<std::uint64_t> to_uint(const json5::Value& v, std::uint64_t max) {
    // Only a non-negative integral number up to max passes: 1.5 and -1 are refused, and so is 256
    // when max is 255; the message names both the value and the limit.
    if (!v.as_number()) return wrong_type(v, "an unsigned integer");
    if (!v.integral || v.integer < 0 || static_cast<std::uint64_t>(v.integer) > max)
        return invalid("invalid value: " + std::to_string(*v.as_number()) +
                       ", expected an unsigned integer up to " + std::to_string(max));
    return static_cast<std::uint64_t>(v.integer);
}

Result<std::vector<std::string>> to_endpoints(const json5::Value& v) {
    const auto* items = v.as_array();
    if (!items) return wrong_type(v, "a sequence of endpoints");
    std::vector<std::string> out;
    // The first item that is not a string, or not a valid endpoint, refuses the whole list.
    for (const auto& item : *items) {
        TAVROLUNE_TRY(std::string text, to_string(item));
        TAVROLUNE_TRY_VOID(validate_endpoint(text));
        out.push_back(std::move(text));
    }
    return out;
}

Result<ModeSet> to_mode_set(const json5::Value& v) {
    ModeSet set;
    auto add = [&set](std::string_view word) -> Result<void> {
        if (word == "router") {
            set.router = true;
        } else if (word == "peer") {
            set.peer = true;
        } else if (word == "client") {
            set.client = true;
        } else {
            return invalid("unknown variant `" + std::string(word) +
                           "`, expected one of `router`, `peer`, `client`");
        }
        return tavrolune::ok();
    };
    // Splits at each '|': "router|peer" sets two modes, a trailing bar as in "router|" ends the
    // loop without error, an empty string gives an empty set, and a leading bar as in "|peer"
    // fails on the empty first word.
    if (const auto* s = v.as_string()) {
        std::string_view rest = *s;
        while (!rest.empty()) {
            const auto bar = rest.find('|');
            TAVROLUNE_TRY_VOID(add(rest.substr(0, bar)));
            if (bar == std::string_view::npos) break;
            rest.remove_prefix(bar + 1);
        }
        return set;
    }
    // The array form takes one word per item, e.g. ["router", "peer"]; a repeated word just sets
    // the same flag again.
    if (const auto* items = v.as_array()) {
        for (const auto& item : *items) {
            TAVROLUNE_TRY(std::string word, to_string(item));
            TAVROLUNE_TRY_VOID(add(word));
        }
        return set;
    }
    return wrong_type(v, "a set of modes such as \"router|peer\"");
}

// Written in the fixed order router, peer, client, so either input form comes back as e.g.
// "router|peer"; an empty set is shown as an empty string.
std::string mode_set_json(const ModeSet& set) {
    std::string out;
    auto add = [&out](bool on, std::string_view word) {
        if (!on) return;
        if (!out.empty()) out += '|';
        out += word;
    };
    add(set.router, "router");
    add(set.peer, "peer");
    add(set.client, "client");
    return json_string(out);
}

// A value that is either one value for every mode or an object with router/peer/client members.
template <typename T, typename Convert>
Result<PerMode<T>> to_per_mode(const json5::Value& v, const PerMode<T>& current, Convert convert) {
    // Starts from the current values, so an object naming only peer leaves router and client as
    // they were.
    PerMode<T> out = current;
    if (const auto* members = v.as_object()) {
        for (const auto& [name, value] : *members) {
            TAVROLUNE_TRY(T converted, convert(value));
            if (name == "router") {
                out.router = converted;
            } else if (name == "peer") {
                out.peer = converted;
            } else if (name == "client") {
                out.client = converted;
            } else {
                // An unknown member refuses the whole value; only the local copy had been changed.
                return invalid("unknown field `" + name + "`, expected one of `router`, `peer`, `client`");
            }
        }
        return out;
    }
    // A plain value, e.g. true, is converted once and set for all three modes.
    TAVROLUNE_TRY(T converted, convert(v));
    return PerMode<T>{converted, converted, converted};
}

template <typename T, typename Show>
std::string per_mode_json(const PerMode<T>& v, Show show) {
    // E.g. {"router":true,"peer":false,"client":false}; all three modes are shown every time.
    return "{\"router\":" + show(v.router) + ",\"peer\":" + show(v.peer) + ",\"client\":" + show(v.client) +
           "}";
}

// One configuration key: set converts a parsed value into the Config, and get renders the field as
// JSON text for get_json.
struct Entry {
    std::string_view key;
    std::function<Result<void>(Config&, const json5::Value&)> set;
    std::function<std::string(const Config&)> get;
};

std::string bool_json(bool b) { return b ? "true" : "false"; }

template <typename Field>
Entry uint_entry(std::string_view key, Field field, std::uint64_t max) {
    return {key,
            [field, max](Config& c, const json5::Value& v) -> Result<void> {
                TAVROLUNE_TRY(std::uint64_t n, to_uint(v, max));
                // n is at most max here, so the cast keeps the value whenever max fits the field's
                // type.
                c.*field = static_cast<std::remove_reference_t<decltype(c.*field)>>(n);
                return tavrolune::ok();
            },
            [field](const Config& c) { return std::to_string(c.*field); }};
}

// A value read by `convert` into the field and shown by `show`.
template <typename Field, typename Convert, typename Show>
Entry value_entry(std::string_view key, Field field, Convert convert, Show show) {
    return {key,
            [field, convert](Config& c, const json5::Value& v) -> Result<void> {
                TAVROLUNE_TRY(c.*field, convert(v));
                return tavrolune::ok();
            },
            [field, show](const Config& c) { return show(c.*field); }};
}

// The same for a value of each mode (to_per_mode).
template <typename Field, typename Convert, typename Show>
Entry per_mode_entry(std::string_view key, Field field, Convert convert, Show show) {
    return {key,
            [field, convert](Config& c, const json5::Value& v) -> Result<void> {
                // The field's current value is passed in, so an object naming some modes merges
                // into it.
                TAVROLUNE_TRY(c.*field, to_per_mode(v, c.*field, convert));
                return tavrolune::ok();
            },
            [field, show](const Config& c) { return per_mode_json(c.*field, show); }};
}

// "id": null for a random one, or 1 to 32 hexadecimal digits.
Result<void> set_id(Config& c, const json5::Value& v) {
    if (v.is_null()) {
        c.id.reset();
        return tavrolune::ok();
    }
    TAVROLUNE_TRY(std::string hex, to_string(v));
    // Allowing only 1 to 32 hex digits also keeps each std::stoul below from throwing.
    if (hex.empty() || hex.size() > 32 ||
        hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return invalid("invalid id `" + hex + "`: expected 1 to 32 hexadecimal digits");
    ZenohId zid;
    // The text is a number written most significant digit first; the wire holds its bytes
    // least significant first.
    std::string digits = hex.size() % 2 ? "0" + hex : hex;
    zid.size = static_cast<std::uint8_t>(digits.size() / 2);
    // Reads digit pairs from the end: "abc" is padded to "0abc", giving bytes[0] = 0xbc and
    // bytes[1] = 0x0a. The trim after the loop drops high-order zero bytes but keeps one, so
    // "0001" ends with size 1 and "00" as a single zero byte.
    for (std::size_t k = 0; k < zid.size; ++k) {
        const std::string pair = digits.substr(digits.size() - 2 * (k + 1), 2);
        zid.bytes[k] = static_cast<std::uint8_t>(std::stoul(pair, nullptr, 16));
    }
    while (zid.size > 1 && zid.bytes[zid.size - 1] == 0) --zid.size;
    c.id = zid;
    return tavrolune::ok();
}

Result<Mode> to_mode(const json5::Value& v) {
    TAVROLUNE_TRY(std::string word, to_string(v));
    if (word == "router") return Mode::Router;
    if (word == "peer") return Mode::Peer;
    if (word == "client") return Mode::Client;
    return invalid("unknown variant `" + word + "`, expected one of `router`, `peer`, `client`");
}

// "<ip>:<port>": the port is read as a number when the scouting sockets are made, so only one that
// is one is taken.
Result<std::string> to_multicast_address(const json5::Value& v) {
    TAVROLUNE_TRY(std::string address, to_string(v));
    // The port is what follows the last colon, so a host containing colons of its own still leaves
    // the port at the end. Without any colon, colon + 1 wraps to 0, which substr accepts, and the
    // npos test below then refuses.
    const auto colon = address.rfind(':');
    const std::string_view port = std::string_view(address).substr(colon + 1);
    if (colon == std::string::npos || colon == 0 || port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoul(std::string(port)) > 65535)
        return invalid("invalid multicast address `" + address + "`: expected <ip>:<port>");
    return address;
}

std::string show_mode(Mode mode) { return json_string(mode_name(mode)); }

const std::vector<Entry>& entries() {
    // Built on the first call; C++ initializes a function-local static once even when first calls
    // are concurrent, and the table is only read afterwards.
    static const std::vector<Entry> table = {
        {"id", set_id,
         [](const Config& c) { return c.id ? json_string(c.id->to_string()) : std::string("null"); }},
        value_entry("mode", &Config::mode, to_mode, show_mode),
        value_entry("connect/endpoints", &Config::connect_endpoints, to_endpoints, json_strings),
        uint_entry("connect/timeout_ms", &Config::connect_timeout_ms, UINT32_MAX),
        per_mode_entry("connect/exit_on_failure", &Config::connect_exit_on_failure, to_bool, bool_json),
        uint_entry("connect/retry/period_init_ms", &Config::connect_retry_period_init_ms, UINT32_MAX),
        uint_entry("connect/retry/period_max_ms", &Config::connect_retry_period_max_ms, UINT32_MAX),
        {"listen/endpoints",
         [](Config& c, const json5::Value& v) -> Result<void> {
             // The setter stores the list as given, while the getter beside it shows
             // effective_listen_endpoints, so an unset list reads as its mode's default rather
             // than null.
             TAVROLUNE_TRY(c.listen_endpoints, to_endpoints(v));
             return tavrolune::ok();
         },
         [](const Config& c) { return json_strings(c.effective_listen_endpoints()); }},
        uint_entry("scouting/timeout", &Config::scouting_timeout_ms, UINT32_MAX),
        uint_entry("scouting/delay", &Config::scouting_delay_ms, UINT32_MAX),
        value_entry("scouting/multicast/enabled", &Config::multicast_enabled, to_bool, bool_json),
        value_entry("scouting/multicast/address", &Config::multicast_address, to_multicast_address,
                    json_string),
        value_entry("scouting/multicast/interface", &Config::multicast_interface, to_string, json_string),
        uint_entry("scouting/multicast/ttl", &Config::multicast_ttl, 255),
        per_mode_entry("scouting/multicast/autoconnect", &Config::multicast_autoconnect, to_mode_set,
                       mode_set_json),
        per_mode_entry("scouting/multicast/listen", &Config::multicast_listen, to_bool, bool_json),
        uint_entry("transport/link/tx/lease", &Config::lease_ms, UINT32_MAX),
        uint_entry("transport/link/tx/keep_alive", &Config::keep_alive, 1000),
        uint_entry("transport/link/tx/batch_size", &Config::batch_size, UINT16_MAX),
        uint_entry("transport/link/rx/max_message_size", &Config::max_message_size, UINT32_MAX),
        uint_entry("transport/unicast/open_timeout", &Config::open_timeout_ms, UINT32_MAX),
        uint_entry("transport/unicast/accept_pending", &Config::accept_pending, UINT16_MAX),
        uint_entry("transport/unicast/max_sessions", &Config::max_sessions, UINT16_MAX),
        uint_entry("transport/link/tx/queue/size_bytes", &Config::queue_limit_bytes, UINT32_MAX),
        uint_entry("transport/link/tx/queue/congestion_control/block/wait_before_close",
                   &Config::block_wait_us, UINT32_MAX),
    };
    return table;
}

// E.g. "/scouting/delay/" becomes "scouting/delay"; inner slashes are kept, so the rest of the key
// must match the table exactly.
std::string_view trim_key(std::string_view key) {
    while (!key.empty() && key.front() == '/') key.remove_prefix(1);
    while (!key.empty() && key.back() == '/') key.remove_suffix(1);
    return key;
}

const Entry* find_entry(std::string_view key) {
    key = trim_key(key);
    // A linear search over the table; nullptr for an unknown key.
    for (const auto& entry : entries())
        if (entry.key == key) return &entry;
    return nullptr;
}

}  // namespace

// The error text names the three accepted words; add_bus_options uses this parser for --mode.
Result<Mode> parse_mode(std::string_view text) {
    if (text == "router") return Mode::Router;
    if (text == "peer") return Mode::Peer;
    if (text == "client") return Mode::Client;
    return invalid(std::string(text) +
                   " is not a valid WhatAmI value. Valid values are: router, peer, client.");
}

// Checks only the outline of an endpoint. It must be at most 255 bytes, with text on both sides of
// the first '/'. When present, '?' and '#' must each be followed by text, and '?' must come after
// the slash and before '#'. E.g. "tcp/h:1?a#b" passes, while "tcp/", "/h:1", "tcp/h:1?#b" and
// "tcp/h:1#b?a" are refused.
Result<void> validate_endpoint(std::string_view s) {
    auto refuse = [s] {
        return invalid("Endpoints must be of the form <protocol>/<address>[?<metadata>][#<config>]: " +
                       std::string(s));
    };
    if (s.size() > 255)
        return invalid("Endpoint too big: " + std::to_string(s.size()) + " bytes. Max: 255 bytes. ");
    const auto slash = s.find('/');
    if (slash == std::string_view::npos || slash == 0 || slash + 1 >= s.size()) return refuse();
    const auto meta = s.find('?');
    const auto conf = s.find('#');
    if (meta == std::string_view::npos && conf == std::string_view::npos) return tavrolune::ok();
    if (conf == std::string_view::npos) {
        if (meta > slash && meta + 1 < s.size()) return tavrolune::ok();
        return refuse();
    }
    if (meta == std::string_view::npos) {
        if (conf > slash && conf + 1 < s.size()) return tavrolune::ok();
        return refuse();
    }
    if (meta > slash && conf > meta + 1 && conf + 1 < s.size()) return tavrolune::ok();
    return refuse();
}

Config::Config() = default;

std::vector<std::string> Config::effective_listen_endpoints() const {
    // An explicit list, even an empty one, wins over the mode's default.
    if (listen_endpoints) return *listen_endpoints;
    switch (mode) {
        case Mode::Router:
            return {"tcp/[::]:7447"};
        case Mode::Peer:
            // Port 0 lets the system pick a free port at bind time.
            return {"tcp/[::]:0"};
        case Mode::Client:
            return {};
    }
    // Reached only for a Mode value outside the three named.
    return {};
}

Result<void> Config::insert_json5(std::string_view key, std::string_view value) {
    const Entry* entry = find_entry(key);
    if (!entry) return invalid("unknown configuration key `" + std::string(trim_key(key)) + "`");
    // The value is parsed before any copy is made; a parse error names the trimmed key.
    auto parsed = json5::parse(value);
    if (!parsed)
        return std::move(parsed).error().context("invalid JSON5 for `" + std::string(trim_key(key)) + "`");
    Config changed = *this;  // all or nothing
    TAVROLUNE_TRY_VOID(entry->set(changed, *parsed));
    *this = std::move(changed);
    return tavrolune::ok();
}

// Unlike insert_json5, an unknown key here gives NotFound, not InvalidArgument.
Result<std::string> Config::get_json(std::string_view key) const {
    const Entry* entry = find_entry(key);
    if (!entry)
        return Error{ErrorKind::NotFound, "unknown configuration key `" + std::string(trim_key(key)) + "`"};
    return entry->get(*this);
}

}  // namespace tavrolune_bus
