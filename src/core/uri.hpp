// The URI type of the system: an RFC 3986 URI reference, absolute or relative.
//
// `mkUri` (core/util.hpp) makes one from a text; `showUri` (core/show.hpp) gives its text form.
#pragma once

#include <boost/url/url.hpp>

namespace tarnwick {

using Uri = boost::urls::url;

}  // namespace tarnwick
