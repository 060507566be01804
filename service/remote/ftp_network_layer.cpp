#include "service/remote/ftp_network_layer.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "service/ground/drive_settings.hpp"
#include "service/ground/service_log.hpp"
#include "service/remote/connection.hpp"
#include "service/remote/ftp_path_resolver.hpp"
#include "service/remote/remote_failure.hpp"
#include "service/remote/remote_path.hpp"
#include "service/remote/thread_cancel.hpp"

#include <memory>

namespace ftp {

namespace {

constexpr int all_types = sess_man::sequential | sess_man::random | sess_man::upload | sess_man::other | sess_man::site;

// The replies kept while the home folder is found: a banner and a few short lines. A server that
// sends more ends the transfer.
constexpr std::size_t max_reply_text = 64 * 1024;

std::size_t append_reply(char* data, std::size_t size, std::size_t items, void* buffer) {
    auto& text = *static_cast<std::string*>(buffer);
    if (size * items > max_reply_text - text.size()) return 0;
    text.append(data, size * items);
    return items;
}

// Keeps the last line the server sent on the control connection.
std::size_t keep_last_reply(char* data, std::size_t size, std::size_t items, void* tap) {
    std::string_view line(data, size * items);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (!line.empty()) static_cast<std::string*>(tap)->assign(line.substr(0, remote_failure::text_limit));
    return items;
}

const ftp_limits& limits_of(iconnection& owner) {
    if (auto* settings = dynamic_cast<ftp::drive_settings*>(owner.get_drive_settings())) return settings->limits;
    return global_ftp_limits();
}

// The site root and the empty path name the whole site, never a thing to delete or move.
bool names_root(const std::string& path) { return path.empty() || path == "/"; }

// The longest command line sent with a whole path. Servers read a command into a buffer of their
// own size, and one that overflows answers 500, drops the connection, or takes the rest for a
// further command; 512 bytes is a line every server reads.
constexpr std::size_t max_command_line = 512;

bool command_fits(const std::string& line) { return line.size() + 2 <= max_command_line; }

// The folder of a drive path ("/a/b" -> "/a", "/a" -> "").
std::string parent_folder(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The deepest folder two folders of the drive share.
std::string common_folder(const std::string& a, const std::string& b) {
    std::size_t shared = 0;  // the length of the common part that ends at a name's end
    for (std::size_t i = 0;; ++i) {
        const bool a_end = i == a.size() || a[i] == '/';
        const bool b_end = i == b.size() || b[i] == '/';
        if (a_end && b_end) shared = i;
        if (i == a.size() || i == b.size() || a[i] != b[i]) break;
    }
    return a.substr(0, shared);
}

}  // namespace

std::vector<std::pair<int, ftp_limits>> session_limits(const ftp_params& params, const ftp_limits& drive_limits) {
    std::vector<std::pair<int, ftp_limits>> groups;
    int named = 0;
    for (const ftp_restriction_entry& r : params.restrictions) {
        const int mask = r.lead & all_types;
        if (mask == 0) continue;
        ftp_limits block;
        block.values = r.values;
        groups.emplace_back(mask, block);
        named |= mask;
    }
    // Types no restriction names keep the drive's limits.
    if ((all_types & ~named) != 0) groups.insert(groups.begin(), {all_types & ~named, drive_limits});
    return groups;
}

ftp_network_layer::ftp_network_layer(iconnection& owner, const ftp_params& params)
    : ftp_network_layer(params, limits_of(owner)) {}

namespace {

// The site's URL, with no credentials: what the sessions connect to and the log names.
std::string site_text(const ftp_params& params) {
    std::string site = "ftp://" + params.server_host;
    if (params.port != 21 && params.port != 0) site += ":" + std::to_string(params.port);
    return site;
}

}  // namespace

ftp_network_layer::ftp_network_layer(const ftp_params& params, const ftp_limits& drive_limits)
    : params_(params),
      root_(params.path),
      base_url_(site_text(params)),
      code_page_(resolve_code_page(params.code_page)),
      reach_(
          base_url_ + add_leading_slash(root_), [this] { return server_answers(); }, [this] { sessions_.renew(); }) {
    sessions_.set_callbacks([this](const std::string& user, const std::string& password) { return make_session(user, password); },
                            &ftp_network_layer::drop_session,
                            [this](std::u16string_view) {
                                inetwork_layer_misc_callback* cb = misc_cb_.load();
                                return cb ? cb->on_read_sessions_exhausted() : true;
                            },
                            [this](std::u16string_view) {
                                inetwork_layer_misc_callback* cb = misc_cb_.load();
                                return cb ? cb->on_write_sessions_exhausted() : true;
                            });
    for (const auto& [mask, block] : session_limits(params_, drive_limits)) sessions_.set_limits(mask, block);
    sessions_.set_credentials(all_types, params_.user, params_.password);
    for (const ftp_credential_entry& c : params_.credentials) sessions_.set_credentials(c.type_mask, c.user, c.password);
    sessions_.set_gate([this] { return reach_.may_ask(); });
    sessions_.start_timer();
}

ftp_network_layer::~ftp_network_layer() { sessions_.stop(); }

void ftp_network_layer::set_owner(std::weak_ptr<inetwork_layer> owner) { self_ = std::move(owner); }

platform::event& ftp_network_layer::get_cancel_event() { return get_thread_cancel_event(); }

session_t ftp_network_layer::make_session(const std::string& user, const std::string& password) {
    curl_session_options o;
    o.base_url = base_url_;
    o.port = params_.port == 0 ? 21 : params_.port;
    o.passive = params_.passive != 0;
    // A site without a user name logs in anonymously, whatever the per-type credentials say.
    o.login = !params_.user.empty();
    o.user = user;
    o.password = password;
    o.proxy_host = params_.proxy_host;
    o.proxy_port = params_.proxy_port;
    o.proxy_login = !params_.proxy_user.empty();
    o.proxy_user = params_.proxy_user;
    o.proxy_password = params_.proxy_password;
    o.wait_seconds = server_reach::silence_seconds();
    try {
        return (new curl_session(o))->as_session();
    } catch (const std::exception&) {
        return {};
    }
}

void ftp_network_layer::drop_session(session_t s) { delete curl_session::from(s); }

bool ftp_network_layer::server_answers() {
    const session_t made = make_session(params_.user, params_.password);
    if (!made.handle) return false;
    const std::unique_ptr<curl_session> s(curl_session::from(made));
    const std::string url = base_url_ + "/";
    curl_easy_setopt(s->easy(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(s->easy(), CURLOPT_NOBODY, 1L);
    const CURLcode rc = s->perform();
    long reply = 0;
    curl_easy_getinfo(s->easy(), CURLINFO_RESPONSE_CODE, &reply);
    // Any reply in time counts: a refused login comes from a server that is there.
    return rc == CURLE_OK || (rc != CURLE_OPERATION_TIMEDOUT && rc != CURLE_ABORTED_BY_CALLBACK && reply != 0);
}

bool ftp_network_layer::ask_retry(CURLcode code) {
    if (code == CURLE_OPERATION_TIMEDOUT) reach_.note_silence(curl_easy_strerror(code));
    inetwork_layer_error_callback* cb = error_cb_.load();
    if (!cb) return false;
    if (get_thread_cancel_event().is_set()) return cb->on_cancel();
    return cb->on_error(curl_easy_strerror(code));
}

void ftp_network_layer::reply_tap::attach(curl_session& s) {
    curl_easy_setopt(s.easy(), CURLOPT_HEADERFUNCTION, &keep_last_reply);
    curl_easy_setopt(s.easy(), CURLOPT_HEADERDATA, &line);
}

void ftp_network_layer::note_failure(curl_session& s, CURLcode code, const reply_tap* tap) {
    long reply = 0;
    curl_easy_getinfo(s.easy(), CURLINFO_RESPONSE_CODE, &reply);
    const bool refused = remote_failure::ftp_reply_refuses(reply);
    // The reply is the server's word only when it is what failed the attempt.
    if (refused && tap && !tap->line.empty())
        remote_failure::record(true, tap->line);
    else
        remote_failure::record(refused, refused ? std::to_string(reply) + " " + curl_easy_strerror(code)
                                                : std::string(curl_easy_strerror(code)));
}

bool ftp_network_layer::perform_with_retry(curl_session& s, const std::function<void()>& before_attempt,
                                           CURLcode* last, const reply_tap* tap) {
    for (;;) {
        before_attempt();
        const CURLcode rc = s.perform();
        if (last) *last = rc;
        if (rc == CURLE_OK) return true;
        note_failure(s, rc, tap);
        if (!ask_retry(rc)) return false;
    }
}

std::string ftp_network_layer::url_of(const std::string& path) const {
    return base_url_ + url_path(join_root(root_, path));
}

std::string ftp_network_layer::command_path(const std::string& path) { return home() + join_root(root_, path); }

std::string ftp_network_layer::transfer_url(const std::string& path) {
    if (!home_known()) return url_of(path);
    const std::string absolute = add_leading_slash(command_path(path));
    if (!command_fits("RETR " + absolute)) return url_of(path);
    // "%2F" starts the URL's path at the server's root.
    return base_url_ + "/%2F" + url_path(absolute.substr(1));
}

std::string ftp_network_layer::home() {
    std::lock_guard guard(home_lock_);
    return home_;
}

bool ftp_network_layer::home_known() {
    std::lock_guard guard(home_lock_);
    return home_known_;
}

void ftp_network_layer::discover_home() { try_discover_home(); }

CURLcode ftp_network_layer::try_discover_home() {
    // One discovery at a time; the others wait for its answer.
    std::lock_guard guard(home_lock_);
    if (home_known_) return CURLE_OK;
    session_lease lease(sessions_, sess_man::site, std::string());
    if (!lease) return CURLE_FAILED_INIT;
    curl_session& s = *curl_session::from(lease.session());
    s.reset_operation_options();
    std::string replies;
    curl_slist* commands = curl_slist_append(nullptr, "PWD");
    // The login folder: a reused session may still stand in a folder of its last operation.
    const std::string url = base_url_ + "/";
    curl_easy_setopt(s.easy(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(s.easy(), CURLOPT_POSTQUOTE, commands);
    curl_easy_setopt(s.easy(), CURLOPT_NOBODY, 1L);
    curl_easy_setopt(s.easy(), CURLOPT_HEADERFUNCTION, &append_reply);
    curl_easy_setopt(s.easy(), CURLOPT_HEADERDATA, &replies);
    CURLcode rc = CURLE_OK;
    perform_with_retry(s, [&] { replies.clear(); }, &rc);
    s.reset_operation_options();
    curl_slist_free_all(commands);
    if (rc != CURLE_OK) return rc;
    // The reply to PWD: a line that begins with 257 (a banner may mention the number too).
    std::size_t at = 0;
    for (;;) {
        at = replies.find("257", at);
        if (at == std::string::npos) return CURLE_OK;
        if (at == 0 || replies[at - 1] == '\n') break;
        at += 3;
    }
    const std::size_t line_end = replies.find('\n', at);
    const std::string line = replies.substr(at, line_end == std::string::npos ? std::string::npos : line_end - at);
    const std::size_t open = line.find('"');
    const std::size_t close = open == std::string::npos ? std::string::npos : line.find('"', open + 1);
    if (close != std::string::npos) {
        home_ = line.substr(open + 1, close - open - 1);
        if (!home_.empty() && home_.back() == '/') home_.pop_back();
        if (!safe_command_path(home_)) home_.clear();
    }
    home_known_ = true;
    return CURLE_OK;
}

int ftp_network_layer::verify_login() {
    // A login the discovery saw refused is refused again: no second wait for the server's delay.
    if (try_discover_home() == CURLE_LOGIN_DENIED) return -3;
    session_lease lease(sessions_, sess_man::site, std::string());
    if (!lease) return -2;
    curl_session& s = *curl_session::from(lease.session());
    s.reset_operation_options();
    const std::string url = base_url_ + "/";
    curl_easy_setopt(s.easy(), CURLOPT_URL, url.c_str());
    const CURLcode rc = s.perform();
    if (rc == CURLE_OK) return 0;
    return rc == CURLE_LOGIN_DENIED ? -3 : -2;
}

bool ftp_network_layer::run_commands(const std::vector<std::string>& commands, const std::string& folder) {
    session_lease lease(sessions_, sess_man::site, std::string());
    if (!lease) return false;
    curl_session& s = *curl_session::from(lease.session());
    s.reset_operation_options();
    curl_slist* list = nullptr;
    for (const std::string& c : commands) list = curl_slist_append(list, c.c_str());
    // A folder URL makes the library step into the folder, one CWD a name, before the commands.
    const std::string url = folder.empty() ? base_url_ : add_trailing_slash(url_of(folder));
    curl_easy_setopt(s.easy(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(s.easy(), CURLOPT_POSTQUOTE, list);
    curl_easy_setopt(s.easy(), CURLOPT_NOBODY, 1L);
    reply_tap tap;
    tap.attach(s);
    const bool ok = perform_with_retry(s, [&] { tap.line.clear(); }, nullptr, &tap);
    s.reset_operation_options();
    curl_slist_free_all(list);
    return ok;
}

std::optional<ftp_network_layer::command_plan> ftp_network_layer::plan_commands(
    const std::vector<path_command>& commands) {
    command_plan plan;
    bool fit = true;
    for (const path_command& c : commands) {
        plan.lines.push_back(c.verb + " " + command_path(c.path));
        fit = fit && command_fits(plan.lines.back());
    }
    if (fit) return plan;
    // Folders the session may step into (one CWD a name, each short): the deepest that holds
    // all the paths, then each path's own, where the rest may be named whole.
    std::vector<std::string> folders;
    std::string shared = parent_folder(add_leading_slash(commands.front().path));
    for (const path_command& c : commands) shared = common_folder(shared, parent_folder(add_leading_slash(c.path)));
    folders.push_back(shared);
    for (const path_command& c : commands) folders.push_back(parent_folder(add_leading_slash(c.path)));
    for (const std::string& from : folders) {
        plan.folder = from.empty() ? std::string("/") : from;
        plan.lines.clear();
        for (const path_command& c : commands) {
            const std::string path = add_leading_slash(c.path);
            std::string line = c.verb + " " + command_path(c.path);
            if (path.size() > from.size() && path.compare(0, from.size(), from) == 0 && path[from.size()] == '/') {
                std::string name = path.substr(from.size() + 1);
                // "./" keeps a name such as "~x" from being read as a user's home; only there, as
                // a server may count it against its own path limit before it drops it.
                if (name.starts_with('~')) name.insert(0, "./");
                if (name.size() + c.verb.size() + 1 < line.size()) line = c.verb + " " + name;
            }
            if (!command_fits(line)) break;
            plan.lines.push_back(std::move(line));
        }
        if (plan.lines.size() == commands.size()) return plan;
    }
    return std::nullopt;
}

std::optional<ftp_network_layer::move_steps> ftp_network_layer::plan_move_in_steps(const std::string& old_path,
                                                                                     const std::string& new_path) {
    const std::string shared =
        common_folder(parent_folder(add_leading_slash(old_path)), parent_folder(add_leading_slash(new_path)));
    // A name no program makes, unique for this move.
    static std::atomic<std::uint32_t> serial{0};
    char tag[40];
    std::snprintf(tag, sizeof tag, "/.qm-move-%d-%u", int(::getpid()), unsigned(serial.fetch_add(1)));
    move_steps steps;
    steps.via = shared + tag;
    auto there = plan_commands({{"RNFR", old_path}, {"RNTO", steps.via}});
    auto on = plan_commands({{"RNFR", steps.via}, {"RNTO", new_path}});
    if (!there || !on) return std::nullopt;
    steps.there = std::move(*there);
    steps.on = std::move(*on);
    return steps;
}

bool ftp_network_layer::run_path_commands(const std::vector<path_command>& commands) {
    discover_home();
    if (auto plan = plan_commands(commands)) return run_plan(*plan);
    remote_failure::record(true, "path too long for one FTP command: " + commands.back().path.substr(0, 100));
    return false;
}

bool ftp_network_layer::make_folder(const std::string& path) {
    if (names_root(path) || !safe_command_path(path)) return false;
    return run_path_commands({{"MKD", path}});
}

bool ftp_network_layer::remove(const std::string& path, bool is_folder) {
    if (names_root(path) || !safe_command_path(path)) return false;
    return run_path_commands({{is_folder ? "RMD" : "DELE", path}});
}

bool ftp_network_layer::rename(const std::string& old_path, const std::string& new_path, bool) {
    if (names_root(old_path) || names_root(new_path) || !safe_command_path(old_path) || !safe_command_path(new_path))
        return false;
    discover_home();
    if (auto plan = plan_commands({{"RNFR", old_path}, {"RNTO", new_path}})) return run_plan(*plan);
    auto steps = plan_move_in_steps(old_path, new_path);
    if (!steps) {
        remote_failure::record(true, "path too long for one FTP command: " + new_path.substr(0, 100));
        return false;
    }
    if (!run_plan(steps->there)) return false;
    if (run_plan(steps->on)) return true;
    // The entry goes back to its old name: a move that failed moved nothing.
    auto back = plan_commands({{"RNFR", steps->via}, {"RNTO", old_path}});
    if (!back || !run_plan(*back))
        log_event("FTP move of \"%s\" stopped at \"%s\"\r\n", old_path.c_str(), steps->via.c_str());
    return false;
}

bool ftp_network_layer::takes_move(const std::string& old_path, const std::string& new_path, bool,
                                   const std::string&) {
    // Later commands on what lies below step into its folder first: any depth fits them.
    if (names_root(old_path) || names_root(new_path)) return false;
    discover_home();
    return plan_commands({{"RNFR", old_path}, {"RNTO", new_path}}) || plan_move_in_steps(old_path, new_path);
}

}  // namespace ftp
