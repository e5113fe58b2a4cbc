// The answers' status line, type, body and fields.
#include "exporter/web/responses.h"

#include "exporter/core/request_plan.h"

namespace http = boost::beast::http;

// Builds the web side's answers on one base: text_response makes an HTTP/1.1 message (the 11) with
// its status, type and body, and the redirect and the refusal add header fields to what it
// returns. None of them calls prepare_payload, so no Content-Length is set here.
http_response text_response(unsigned status, std::string body, const char* content_type) {
    http_response reply(static_cast<http::status>(status), 11);
    reply.set(http::field::content_type, content_type);
    reply.body() = std::move(body);
    return reply;
}

http_response redirect_response(const std::string& location) {
    http_response moved =
        text_response(302, "the pages are at " + location + "\n", "text/plain; charset=utf-8");
    moved.set(http::field::location, location);
    return moved;
}

http_response refusal_response(unsigned status, const std::string& reason,
                               const std::string& allow) {
    http_response refused = text_response(status, reason + "\n", "text/plain; charset=utf-8");
    if (status == 405) {
        // With `allow` left empty a 405 lists served_methods, so the field is set either way;
        // other statuses ignore `allow`.
        refused.set(http::field::allow, allow.empty() ? served_methods : allow);
    }
    if (status == 401) {
        refused.set(http::field::www_authenticate,
                    "Basic realm=\"status-query-exporter\", charset=\"UTF-8\"");
    }
    // Busy now, not refused for good: worth asking again shortly.
    if (status == 429 || status == 503) {
        refused.set(http::field::retry_after, "1");
    }
    return refused;
}
