// The two observers of every network operation, seen from remote access: the progress bridge
// (shows transfers, decides retries) and the statistics. Both live in the service core, above this
// layer; they install themselves here. Without an installed bridge the no-window form answers:
// transfers are not shown and every retry question is answered no.
#pragma once

#include <string_view>

class transfer_op;
class common_connection;

class igui_man {
public:
    virtual ~igui_man() = default;
    virtual void add_transfer(transfer_op& op) = 0;
    virtual void update_transfer(transfer_op& op) = 0;
    // Returns only once the progress window no longer refers to op.
    virtual void remove_transfer(transfer_op& op) = 0;
    virtual bool ask_error_retry(std::string_view text) = 0;
    virtual bool ask_cancel_retry() = 0;
};

class itransfer_statistics {
public:
    virtual ~itransfer_statistics() = default;
    virtual void on_transfer_begin(transfer_op& op, common_connection& connection) = 0;
    virtual void on_transfer_end(transfer_op& op, common_connection& connection) = 0;
};

// The installed bridge, or the no-window bridge when none is installed.
igui_man& current_gui_man();
// Installs bridge (null: back to the no-window form). The caller keeps it alive while installed.
void install_gui_man(igui_man* bridge);

// The installed statistics, or null.
itransfer_statistics* transfer_statistics();
void install_transfer_statistics(itransfer_statistics* stats);
