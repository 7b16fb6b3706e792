/*
 * Fetches the game's JSON answers and reads numbers, texts and inventory counts out of them. The
 * fetching functions check that an answer is JSON before they hand its text on. The reading
 * functions fetch nothing themselves: they take the session's current status text through
 * readstatus, which waits for a retrieval still running. ApiInfo objects share one immutable
 * parsed status, and a parse failure is kept inside it until a field is asked for.
 */
#include "game/api.hpp"

#include <boost/json.hpp>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "core/console.hpp"
#include "core/memo.hpp"
#include "core/read.hpp"
#include "core/util.hpp"
#include "http/http_checked.hpp"

namespace tarnwick {

namespace json = boost::json;

namespace {

// Must stay above kStatusPath, which is built from it: objects at namespace scope in one file are
// initialised in the order they are defined.
const std::string kApiFor = "&for=tarnwick+" + std::string(tarnwick_version) + "+by+Velmar&format=json";
const std::string kStatusPath = "/api.php?what=status,inventory" + kApiFor;

json::parse_options parseOptions() {
  json::parse_options options;
  // Text nested deeper than this counts as a parse error. isJson and parseJson share these
  // options, so what one accepts the other accepts too.
  options.max_depth = 256;
  return options;
}

// The whole text as one JSON value, or none when it is not JSON.
std::optional<json::value> parseJson(std::string_view text) {
  boost::system::error_code ec;
  json::value value = json::parse(text, ec, {}, parseOptions());
  if (ec) return std::nullopt;
  return value;
}

bool isJson(std::string_view text) {
  json::monotonic_resource scratch;  // the parsed value is dropped at once
  boost::system::error_code ec;
  json::parse(text, ec, &scratch, parseOptions());
  return !ec;
}

// The page text when it is JSON; otherwise prints it framed under the label and raises ApiPageException.
std::string checkedJson(std::string text, std::string_view label) {
  if (isJson(text)) return text;
  consoleLine(std::string(label) + " API returned:\n  ===\n\n" + text + "\n\n  ===\n\n");
  throw ApiPageException(text);
}

// A member of the session's status text, which must be a JSON object.
json::value statusMember(const RefType& ref, const char* member, const char* what) {
  std::optional<json::value> status = parseJson(readstatus(ref));
  if (!status || !status->is_object())
    throw UserError(std::string("Could not read the ") + what + ": the API status text is not a JSON object");
  // Points into the local status value, so the member is copied out on return.
  const json::value* found = status->as_object().if_contains(member);
  if (found == nullptr) throw InternalError(std::string("API status text has no ") + member + " member");
  return *found;
}

constexpr double kLowest = -9223372036854775808.0;  // -2^63
// Both bounds are exact as doubles. The largest long long, 2^63 - 1, is not and would round up to
// 2^63, which is why the upper test is a strict "less than".
constexpr double kBeyond = 9223372036854775808.0;   // 2^63

std::optional<long long> roundedNumber(const json::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) {
    if (v.get_uint64() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<long long>(v.get_uint64());
  }
  // The default rounding mode rounds to the nearest integer, ties to the even neighbour.
  double rounded = std::nearbyint(v.get_double());
  // Written as a negated range test so that NaN, which fails every comparison, also gives none.
  // The test must come before the cast, which is undefined for a value out of range. For example
  // 2.5 gives 2, 3.5 gives 4 and 1e19 gives none.
  if (!(rounded >= kLowest && rounded < kBeyond)) return std::nullopt;
  return static_cast<long long>(rounded);
}

}  // namespace

// The status object, or why there is none (reported when a field is used).
struct ApiInfo::Parsed {
  json::object status;
  std::string failure;
};

// A bad text is recorded in the failure field instead of thrown, so it yields an ApiInfo like a
// good one.
ApiInfo parseApiInfo(std::string_view statusText) {
  // A session's status text changes only with a new status answer, but is read on every page.
  static TextMemo<std::shared_ptr<const ApiInfo::Parsed>> memo(8);
  return ApiInfo(memo.get(statusText, [&] {
    auto parsed = std::make_shared<ApiInfo::Parsed>();
    std::optional<json::value> value = parseJson(statusText);
    json::value* status = nullptr;
    if (!value || !value->is_object())
      parsed->failure = "Error parsing API status: not a JSON object";
    else if ((status = value->as_object().if_contains("status")) == nullptr || !status->is_object())
      parsed->failure = "Error parsing API status: no status object";
    else
      parsed->status = std::move(status->as_object());  // the rest of the answer is dropped
    return std::shared_ptr<const ApiInfo::Parsed>(std::move(parsed));
  }));
}

// The parse failure is tested first, so a bad answer is reported as such and not as a missing key.
// A missing key, a boolean, an array or an object leaves n empty and ends in the throw below; the
// string "12" gives 12.
long long ApiInfo::number(const char* key) const {
  if (!parsed_->failure.empty()) throw InternalError(parsed_->failure);
  const json::value* v = parsed_->status.if_contains(key);
  std::optional<long long> n;
  if (v == nullptr)
    n = std::nullopt;
  else if (v->is_null())
    n = 0;
  else if (v->is_number())
    n = roundedNumber(*v);
  else if (v->is_string())
    n = read_maybe<long long>(v->get_string());
  if (!n) throw InternalError(std::string("Error parsing API number ") + key);
  return *n;
}

std::string ApiInfo::text(const char* key) const {
  if (!parsed_->failure.empty()) throw InternalError(parsed_->failure);
  const json::value* v = parsed_->status.if_contains(key);
  if (v == nullptr || !v->is_string()) throw InternalError(std::string("Error parsing API text ") + key);
  return std::string(v->get_string());
}

std::string ApiInfo::charname() const { return text("name"); }
long long ApiInfo::turnsplayed() const { return number("turnsplayed"); }
// An answer with "ascensions" 4 gives 5, and null gives 1.
long long ApiInfo::ascension() const { return number("ascensions") + 1; }
long long ApiInfo::daysthisrun() const { return number("daysthisrun"); }
std::string ApiInfo::pwd() const { return text("pwd"); }

std::string getStatus(const RefType& ref) {
  return checkedJson(rawGetPageChecked(ref, kStatusPath), "Status+inventory");
}

void requestStatus(const RefType& ref, CheckedPageDone done) {
  requestPageChecked(ref, kStatusPath,
                     [done = std::move(done)](std::variant<std::exception_ptr, std::string>&& r) {
                       // A failure skips this block and reaches done unchanged. The text is moved
                       // out of r before r is assigned the checked text or the new exception.
                       if (auto* text = std::get_if<std::string>(&r)) {
                         try {
                           r = checkedJson(std::move(*text), "Status+inventory");
                         } catch (...) {
                           r = std::current_exception();
                         }
                       }
                       // Called outside the try block, so an exception thrown by done itself is
                       // not caught there and done is not run a second time.
                       done(std::move(r));
                     });
}

ApiInfo getApiInfo(const RefType& ref) { return parseApiInfo(readstatus(ref)); }

json::value getCharStatusObj(const RefType& ref) { return statusMember(ref, "status", "character status"); }

json::value getInventoryObj(const RefType& ref) { return statusMember(ref, "inventory", "inventory"); }

// One unreadable member fails the whole call, so a caller does not get a partial list. The object
// {"12":"3"} gives the single pair (12, 3).
std::vector<std::pair<long long, long long>> getInventoryCounts(const RefType& ref) {
  json::value inventory = getInventoryObj(ref);
  std::vector<std::pair<long long, long long>> counts;
  // An empty inventory comes as an empty JSON array.
  if (inventory.is_array() && inventory.as_array().empty()) return counts;
  if (!inventory.is_object()) throw InternalError("Error parsing API inventory: not a JSON object");
  counts.reserve(inventory.as_object().size());
  for (const auto& member : inventory.as_object()) {
    long long id = read_e(member.key());
    if (!member.value().is_string())
      throw InternalError("Error parsing API inventory count of item " + std::string(member.key()));
    counts.emplace_back(id, read_e(member.value().get_string()));
  }
  return counts;
}

std::function<std::string()> getApiItemInfo(const RefType& ref, long long itemId) {
  auto page = startRawGetPageChecked(ref, "/api.php?what=item" + kApiFor + "&id=" + std::to_string(itemId));
  // The JSON check runs inside the action, so a bad answer raises when the action is run, not when
  // the request is started.
  return [page = std::move(page)] { return checkedJson(page(), "Item"); };
}

}  // namespace tarnwick
