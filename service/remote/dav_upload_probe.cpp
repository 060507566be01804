// The probe before a hosted drive's upload: the hosted service answers a PROPFIND of a file that
// one of its other storage servers holds with 404 and that server's URI in "Redirect". The upload
// then goes there; as for every redirect, the credentials stay with the login host.
#include <ne_alloc.h>
#include <ne_request.h>
#include <ne_uri.h>

#include <memory>

#include "service/remote/dav_network_layer.hpp"
#include "service/remote/dav_session_pool.hpp"
#include "service/remote/ipath_resolver.hpp"

namespace {

constexpr int not_found = 404;

std::string uri_host(const char* value) {
    ne_uri uri{};
    std::string host;
    if (ne_uri_parse(value, &uri) == 0 && uri.host) host = uri.host;
    ne_uri_free(&uri);
    return host;
}

}  // namespace

network_layer::probe_outcome network_layer::probe_upload(dav_session_lease& lease, const std::string& path,
                                                         std::string& host) {
    const std::string full = resolver_.join_root(path);
    for (;;) {
        if (!lease) return probe_outcome::failed;
        std::unique_ptr<ne_request, decltype(&ne_request_destroy)> req(
            ne_request_create(lease.session(), "PROPFIND", full.c_str()), ne_request_destroy);
        dav::attempt a;
        const int rc = ne_request_dispatch(req.get());
        a.completed = rc == NE_OK;
        const ne_status* status = ne_get_status(req.get());
        a.status = status->code;
        a.reason = status->reason_phrase ? status->reason_phrase : "";
        if (!a.completed) {
            const char* e = ne_get_error(lease.session());
            a.error = e ? e : "request failed";
            a.timed_out = rc == NE_TIMEOUT;
        }
        if (a.ok()) return probe_outcome::put;  // the file exists here: a PUT replaces it
        if (a.completed && a.status == not_found) {
            const char* redirect = ne_get_response_header(req.get(), "Redirect");
            // Only the login host sends a drive elsewhere, and only once.
            if (!redirect || !*redirect || !host.empty()) return probe_outcome::put;
            host = uri_host(redirect);
            if (host.empty()) return probe_outcome::failed;
            remember_redirect(path, host);
            lease.switch_to(host);
            return probe_outcome::switched;
        }
        if (!ask_retry(a)) return probe_outcome::failed;
    }
}
