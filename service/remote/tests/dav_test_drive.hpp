// A WebDAV drive's network pieces (session pool, path resolver, layer) pointed at a server on
// 127.0.0.1, as the connection would build them.
#pragma once

#include <cstdint>
#include <string>

#include "service/remote/dav_network_layer.hpp"
#include "service/remote/dav_path_resolver.hpp"
#include "service/remote/dav_session_pool.hpp"

struct dav_test_drive {
    dav_test_drive(const std::string& host, std::uint16_t port, const std::string& root, const std::string& user,
                   const std::string& password, std::int32_t code_page = 0) {
        pool.configure(host, port, "", 0, user, password);
        resolver.set_root(root);
        resolver.set_code_page(code_page);
    }
    ~dav_test_drive() { pool.close_all(); }

    dav_session_pool pool;
    path_resolver resolver;
    network_layer layer{resolver, pool};
};
