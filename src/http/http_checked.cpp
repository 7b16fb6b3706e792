/*
 * Sends page requests through the context and passes every answer through one check, checkedBody.
 * The requested text is parsed first, and that Uri is both sent and kept for the comparison. The
 * blocking getters run the page action at once, startRawGetPageChecked hands back an action still
 * to be run, and requestPageChecked checks inside the completion callback.
 */
#include "http/http_checked.hpp"

#include <optional>
#include <utility>

#include "core/console.hpp"
#include "core/show.hpp"
#include "core/util.hpp"
#include "http/http.hpp"

namespace tarnwick {

namespace {

// The body of a page that came from the requested path; the checked getters' exceptions otherwise.
std::string checkedBody(PageTriple page, const Uri& requested, const std::string& path) {
  std::string_view finalPath = page.uri.encoded_path();
  // Equality is tested first, so asking for "/login.php" itself gives its body and not
  // NotLoggedInException.
  if (finalPath == requested.encoded_path()) return std::move(page.body);
  if (finalPath == "/maint.php" || finalPath == "/login.php") throw NotLoggedInException();
  consoleLine("got uri: " + showUri(page.uri) + " when raw-getting " + path);
  throw UrlMismatchException(path, page.uri);
}

PageAction startRaw(const RefType& ref, const Uri& uri) {
  return refRawGetPage(ref)(ref, uri, std::nullopt, false).first;
}

}  // namespace

std::string getPageChecked(const RefType& ref, const std::string& path) {
  Uri uri = mkUri(path);
  return checkedBody(refGetPage(ref)(ref, uri, std::nullopt).first(), uri, path);
}

std::string postPageChecked(const RefType& ref, const std::string& path, const Params& params) {
  Uri uri = mkUri(path);
  return checkedBody(refGetPage(ref)(ref, uri, params).first(), uri, path);
}

std::string rawGetPageChecked(const RefType& ref, const std::string& path) {
  Uri uri = mkUri(path);
  return checkedBody(startRaw(ref, uri)(), uri, path);
}

std::function<std::string()> startRawGetPageChecked(const RefType& ref, const std::string& path) {
  Uri uri = mkUri(path);
  PageAction page = startRaw(ref, uri);
  // Captures copies, since the caller's path may be gone when the action runs.
  return [page = std::move(page), uri = std::move(uri), path] { return checkedBody(page(), uri, path); };
}

void requestPageChecked(const RefType& ref, const std::string& path, CheckedPageDone done) {
  Uri uri = mkUri(path);
  requestPage(ref, uri,
              [uri, path, done = std::move(done)](std::variant<std::exception_ptr, PageTriple>&& r) {
                std::variant<std::exception_ptr, std::string> checked;
                if (auto* failure = std::get_if<std::exception_ptr>(&r)) {
                  checked = *failure;
                } else {
                  // checkedBody reports by throwing; the catch turns that into a value for done.
                  // The call of done stays outside the try, so an exception of its own is not
                  // caught here and cannot cause a second call.
                  try {
                    checked = checkedBody(std::get<PageTriple>(std::move(r)), uri, path);
                  } catch (...) {
                    checked = std::current_exception();
                  }
                }
                done(std::move(checked));
              });
}

}  // namespace tarnwick
