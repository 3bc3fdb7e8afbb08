/*
 * Turns command line arguments into an Options object, a request for help or an error text.
 * ParseOptions splits an argument into flag and value and looks the flag up in two tables:
 * Switches leads to a bool to set, ValuedFlags to a function that checks the text and stores the
 * result. Such a function reports a bad value through why, and ParseOptions puts the flag and the
 * text given in front of it. Both tables refer directly to the caller's Options, so settings take
 * effect one by one as the arguments are read. HelpText describes the same flags in prose and has
 * to be kept in step by hand.
 */
#include "options.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <optional>

namespace devsim {
namespace {

// Accepts a decimal integer only if it fills the whole text: from_chars takes no leading space or
// plus sign, and the ptr test refuses a tail such as "5x". Numbers too large for 64 bits fail
// through ec. out is written only on success, so callers keep their old value otherwise.
bool ParseInt(const std::string& text, std::int64_t min, std::int64_t max, std::int64_t& out) {
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return false;
  if (v < min || v > max) return false;
  out = v;
  return true;
}

// Upper bound for numbers that end up as a 32-bit word; ParsePattern relies on it for its casts to
// lose nothing.
constexpr std::int64_t kWordMax = 0xFFFFFFFFLL;
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

// Words the limits for an error text. A max of kInt64Max stands for "no upper limit" and is left
// out of the message, so flags without a limit should pass exactly that constant.
std::string Range(std::int64_t min, std::int64_t max) {
  if (max == kInt64Max) return "an integer of at least " + std::to_string(min);
  return "an integer from " + std::to_string(min) + " to " + std::to_string(max);
}

// Splits the host from the port and stores both only when both are good, so a failure leaves the
// Options as they were. Port 0 is allowed.
bool ParseListen(const std::string& text, Options& o, std::string& why) {
  std::string host;
  std::string port;
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    // The bracket must be followed directly by a colon; testing the size first keeps text[close +
    // 1] inside the string.
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      why = "expected [ADDRESS]:PORT";
      return false;
    }
    // Drops the brackets: in "[a:b]:80" close is 4, so the host is the 3 characters from 1, "a:b",
    // and the port starts at 6.
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // The last colon separates the port, so a host may itself hold colons without brackets:
    // "a:b:80" gives "a:b" and "80".
    std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
      why = "expected HOST:PORT";
      return false;
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  std::int64_t p = 0;
  if (host.empty()) {
    why = "the host is empty";
    return false;
  }
  // An empty port, as in "host:", also ends here because ParseInt refuses empty text.
  if (!ParseInt(port, 0, 65535, p)) {
    why = "the port must be " + Range(0, 65535);
    return false;
  }
  o.listen_host = host;
  o.listen_port = static_cast<std::uint16_t>(p);
  return true;
}

// Counter and ramp take no parameter and store 0 for it. The other two need a number after the
// colon, so a bare "fixed:" is an error. out changes only on success.
bool ParsePattern(const std::string& text, Pattern& out, std::string& why) {
  std::int64_t v = 0;
  if (text == "counter") {
    out = {PatternKind::kCounter, 0};
  } else if (text == "ramp") {
    out = {PatternKind::kRamp, 0};
  } else if (text.rfind("fixed:", 0) == 0) {
    if (!ParseInt(text.substr(6), 0, kWordMax, v)) {
      why = "fixed:V needs V as " + Range(0, kWordMax);
      return false;
    }
    out = {PatternKind::kFixed, static_cast<std::uint32_t>(v)};
  } else if (text.rfind("random:", 0) == 0) {
    if (!ParseInt(text.substr(7), 0, kWordMax, v)) {
      why = "random:SEED needs SEED as " + Range(0, kWordMax);
      return false;
    }
    out = {PatternKind::kRandom, static_cast<std::uint32_t>(v)};
  } else {
    why = "expected counter, ramp, fixed:V or random:SEED";
    return false;
  }
  return true;
}

bool ParseSeconds(const std::string& text, std::int64_t& ms) {
  if (text.empty()) return false;
  char* end = nullptr;
  double s = std::strtod(text.c_str(), &end);
  // strtod stops at the first character it cannot use, so end must reach the end of the text.
  // isfinite is needed for "nan", which would pass both comparisons. The limit of 1e9 seconds
  // keeps the product at 1e12 ms or less, well within 64 bits.
  if (end != text.c_str() + text.size() || !std::isfinite(s) || s < 0 || s > 1e9) return false;
  // Rounds to the nearest millisecond: 0.5 becomes 500, 0.0006 becomes 1 and 0.0004 becomes 0.
  ms = static_cast<std::int64_t>(std::llround(s * 1000));
  return true;
}

// A flag that takes a value: sets its field, or returns false with why the value is bad.
using Setter = std::function<bool(const std::string&, std::string&)>;

// Makes a setter for one integer field. The setter keeps a reference to the field, which must
// therefore outlive it, and the bounds must fit the field's type because the cast does not check.
// A refused value leaves the field untouched.
template <typename Field>
Setter Integer(Field& field, std::int64_t min, std::int64_t max) {
  return [&field, min, max](const std::string& v, std::string& why) {
    std::int64_t n = 0;
    if (!ParseInt(v, min, max, n)) {
      why = "expected " + Range(min, max);
      return false;
    }
    field = static_cast<Field>(n);
    return true;
  };
}

// Built anew for a given Options, since the setters hold references into it. A new flag with a
// value needs an entry here and a paragraph in HelpText. The bound kMaxValues is (16376 - 20) / 4
// = 4089, the number the help text quotes.
std::map<std::string, Setter> ValuedFlags(Options& o) {
  return {
      {"--listen", [&o](const std::string& v, std::string& why) { return ParseListen(v, o, why); }},
      {"--expect",
       [&o](const std::string& v, std::string& why) {
         // ParseExpect clears its target first, so a second --expect replaces the earlier list
         // instead of adding to it: channel=1 followed by delay=5 leaves only the delay.
         why = ParseExpect(v, o.expect);
         o.has_expect = why.empty();
         return why.empty();
       }},
      {"--heartbeat-ms", Integer(o.heartbeat_ms, 0, kInt64Max)},
      {"--heartbeats", Integer(o.heartbeats, 0, kInt64Max)},
      {"--heartbeat-command", Integer(o.heartbeat_command, 0, kWordMax)},
      {"--heartbeat-values", Integer(o.heartbeat_values, 0, kMaxValues)},
      {"--data-ms", Integer(o.data_ms, 0, kInt64Max)},
      {"--count", Integer(o.count, 0, kInt64Max)},
      {"--values", Integer(o.values, 0, kMaxValues)},
      {"--data-command", Integer(o.data_command, 0, kWordMax)},
      {"--pattern",
       [&o](const std::string& v, std::string& why) { return ParsePattern(v, o.pattern, why); }},
      {"--burst", Integer(o.burst, 1, 1000000)},
      {"--duration-s",
       [&o](const std::string& v, std::string& why) {
         if (ParseSeconds(v, o.duration_ms)) return true;
         why = "expected a number of seconds of at least 0, such as 2 or 0.5";
         return false;
       }},
      {"--device-id", Integer(o.device_id, 0, kWordMax)},
      {"--serial", Integer(o.serial, 0, kWordMax)},
      {"--config-timeout-ms", Integer(o.config_timeout_ms, 0, kInt64Max)},
      {"--reply-timeout-ms", Integer(o.reply_timeout_ms, 0, kInt64Max)},
  };
}

// Flags without a value. They can only be turned on, so repeating one changes nothing.
std::map<std::string, bool*> Switches(Options& o) {
  return {
      {"--close-after", &o.close_after},
      {"--log-config", &o.log_config},
      {"--log-replies", &o.log_replies},
  };
}

// One argument as given: "--flag", or "--flag=value" with its value inline.
struct Arg {
  std::string flag;
  std::optional<std::string> value;
};

// Cuts at the first '=', so "--expect=channel=1" gives the flag "--expect" and the value
// "channel=1". Text that does not begin with "--" stays whole, '=' included, and later fails as an
// unknown option unless it is "-h".
Arg Split(const std::string& arg) {
  std::size_t eq = arg.find('=');
  if (arg.rfind("--", 0) != 0 || eq == std::string::npos) return {arg, std::nullopt};
  return {arg.substr(0, eq), arg.substr(eq + 1)};
}

}  // namespace

// Reads from left to right and stops at the first error or help flag, so arguments after it are
// not examined. A repeated flag keeps its last value. After an error o still holds whatever the
// earlier arguments set, and error is filled in only for kError.
ParseResult ParseOptions(const std::vector<std::string>& args, Options& o, std::string& error) {
  const auto valued = ValuedFlags(o);
  const auto switches = Switches(o);
  for (std::size_t i = 0; i < args.size(); ++i) {
    Arg arg = Split(args[i]);
    bool is_help = arg.flag == "--help" || arg.flag == "-h";
    if (auto s = switches.find(arg.flag); is_help || s != switches.end()) {
      if (arg.value) {
        error = arg.flag + " takes no value (got '" + *arg.value + "')";
        return ParseResult::kError;
      }
      // Must come before the line that follows: for a help flag s is the end iterator and may not
      // be dereferenced.
      if (is_help) return ParseResult::kHelp;
      *s->second = true;
      continue;
    }
    auto f = valued.find(arg.flag);
    if (f == valued.end()) {
      error = "unknown option '" + arg.flag + "' (see --help)";
      return ParseResult::kError;
    }
    // An inline value counts even when empty, so "--listen=" does not take the next argument.
    if (!arg.value) {
      if (i + 1 >= args.size()) {
        error = arg.flag + " needs a value";
        return ParseResult::kError;
      }
      // Takes the next argument whatever it looks like and steps over it: "--count --close-after"
      // reports '--close-after' as a bad count instead of setting the switch.
      arg.value = args[++i];
    }
    std::string why;
    if (!f->second(*arg.value, why)) {
      error = arg.flag + ": bad value '" + *arg.value + "': " + why;
      return ParseResult::kError;
    }
  }
  return ParseResult::kRun;
}

std::string HelpText() {
  // A raw string, so line breaks and indentation are printed as they stand here. Defaults and
  // limits are typed out, not computed, and need editing by hand when the values in the code
  // change.
  return R"(Usage: devsim [OPTION]...
Simulates the measurement device for the edge gateway: listens for one gateway connection,
reads and checks the seven-frame configuration sequence, then sends heartbeat and data frames
on a schedule and checks every heartbeat reply.

  --help, -h                this text

Link
  --listen HOST:PORT        address to listen on (default 127.0.0.1:5001); port 0 picks a free
                            one. The first line on stdout names the actual address:
                            "devsim: listening on 127.0.0.1:40123".
  --config-timeout-ms N     how long to wait for the configuration sequence once the gateway is
                            connected (default 5000); the schedule starts after it either way.

Configuration check
  --expect LIST             settings the sequence must carry, any of
                            channel=N,delay=N,range=N,step=N (delay is the configured value;
                            the frame carries delay + 10). Without it only the fixed words are
                            checked and the channel must be the same in frames 2, 5 and 6.
  --log-config              print every configuration frame received, in hex.

Schedule (heartbeats and data run side by side, both start at once after the configuration)
  --heartbeat-ms N          one heartbeat every N ms (default 1000; 0: none)
  --heartbeats N            stop after N heartbeats (default: no limit)
  --heartbeat-command N     command word of the heartbeats (default 0)
  --heartbeat-values N      values per heartbeat (default 0); heartbeat k (from 1) carries
                            k, k+1, ... The gateway answers a heartbeat with the same class and
                            command, device id 5, serial 0, and, if the command is 0, the values
                            but the last (it reads values up to the last two words of a frame).
  --data-ms N               one data write every N ms (default 1000; 0: back to back)
  --count N                 stop after N data frames (default: no limit; 0: none)
  --values N                values per data frame (default 4, at most 4089); the gateway
                            shows the first N-1 (the word before ETX is not a value to it)
  --data-command N          command word of the data frames (default 0; the gateway shows the
                            values only for command 0)
  --pattern P               data values (32-bit words):
                              counter      one running count over all values: 0, 1, 2, ...
                                           (frame k of n values holds k*n .. k*n+n-1)
                              ramp         frame k (from 0) holds k, k+1, ..., k+n-1
                              fixed:V      every value is V
                              random:SEED  uniform 32-bit values from mt19937 seeded with SEED
                                           (the same seed gives the same values)
                            (default counter)
  --burst K                 hand K data frames to the link in one write (default 1); the last
                            write holds fewer when --count runs out
  --device-id N, --serial N words 2 and 3 of the frames devsim sends (default 1 and 1)
  --duration-s S            end the schedule after S seconds (fractions allowed)

End
  --close-after             when the schedule has ended, close the link (the gateway then sees
                            the end of the stream) and wait up to --reply-timeout-ms for its
                            remaining replies and its close. Without it devsim keeps the link open
                            and goes on reading until SIGINT/SIGTERM or until the gateway closes it.
                            The schedule ends when both kinds of frame have reached their limit
                            (--heartbeat-ms 0, --heartbeats 0 or --count 0 count as reached) or
                            at --duration-s.
  --reply-timeout-ms N      how long to wait at the end for outstanding replies (default 1000)
  --log-replies             print every reply that matched too ("devsim: reply N ok HEX"); wrong
                            ones are always printed ("devsim: reply N WRONG HEX: what differs")

Output and exit status
  Events and a summary go to stdout ("devsim: summary: ..." lines, also after SIGINT/SIGTERM);
  command line errors go to stderr.
    0   all as expected: the configuration sequence complete and right, every reply matched its
        heartbeat, no heartbeat left unanswered, the schedule not cut short by the gateway
    1   something was not as expected (the summary says what)
    2   devsim could not run (listen failed, link error)
    64  bad command line
)";
}

}  // namespace devsim
