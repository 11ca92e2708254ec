#pragma once
// The step from Beast's parsed request to the router's Request, shared by the listener
// and the fuzz targets (Beast headers stay out of most files).

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "server/http.hpp"

namespace corvel_core::server {

/// The router's view of a parsed request; takes the body out of raw.
Request to_request(boost::beast::http::request<boost::beast::http::string_body>& raw);

}  // namespace corvel_core::server
