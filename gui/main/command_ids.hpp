#pragma once
// The main window's command numbers and the ranges of the tray's per-site items. Every command,
// whether it comes from a button, the tray menu or the menu button's menu, reaches the window's
// one router by its number.

namespace main_window {

// Buttons of the window's template.
inline constexpr int id_tree = 1019;
inline constexpr int id_options = 1020;
inline constexpr int id_export = 1021;
inline constexpr int id_import = 1022;
inline constexpr int id_help = 1023;
inline constexpr int id_new_site = 1024;
inline constexpr int id_about = 1025;
inline constexpr int id_delete = 1027;
inline constexpr int id_new_folder = 1026;
inline constexpr int id_duplicate = 1028;
inline constexpr int id_edit_name = 1029;
inline constexpr int id_edit_id = 1030;
inline constexpr int id_edit_addr = 1031;
inline constexpr int id_rename = 1032;
inline constexpr int id_advanced = 1033;
inline constexpr int id_edit_port = 1034;
inline constexpr int id_combo_type = 1035;
inline constexpr int id_combo_drive = 1036;
inline constexpr int id_check_anonymous = 1037;
inline constexpr int id_menu_button = 1038;
inline constexpr int id_check_save = 1040;
inline constexpr int id_check_run = 1041;
inline constexpr int id_connect = 1042;
inline constexpr int id_store = 1043;
inline constexpr int id_hide = 1044;
inline constexpr int id_no_action = 1102;
inline constexpr int id_check_boot = 1110;
inline constexpr int id_hide_title = 1112;
inline constexpr int id_title = 1113;
inline constexpr int id_edit_pwd = 1129;

// Tray menu commands.
inline constexpr int cmd_show_window = 50001;
inline constexpr int cmd_options = 50002;
inline constexpr int cmd_show_status = 50003;
inline constexpr int cmd_toggle_run_at_startup = 50005;
inline constexpr int cmd_help = 50006;
inline constexpr int cmd_about = 50007;
inline constexpr int cmd_check_updates = 50009;
inline constexpr int cmd_exit = 50010;
inline constexpr int cmd_korean = 60000;
inline constexpr int cmd_english = 60001;

// Per-site tray items: the site submenu's items, and the three items of each connected site's
// popup (k counts the popups ever made, from 1).
inline constexpr int site_connect_first = 40000;
inline constexpr int site_connect_last = 41000;
inline constexpr int site_status_base = 41001;
inline constexpr int site_disconnect_base = 42001;
inline constexpr int site_explore_base = 43001;

enum class CommandKind {
    none,
    fixed,           // a single command: the id itself says which
    site_connect,    // 40000-41000
    site_status,     // 41001-42000
    site_disconnect, // 42001-43000
    site_explore,    // 43001-44000
};

constexpr CommandKind ClassifyCommand(int id)
{
    if (id >= site_connect_first && id <= site_connect_last) return CommandKind::site_connect;
    if (id >= site_status_base && id < site_disconnect_base) return CommandKind::site_status;
    if (id >= site_disconnect_base && id < site_explore_base) return CommandKind::site_disconnect;
    if (id >= site_explore_base && id <= 44000) return CommandKind::site_explore;
    return id > 0 ? CommandKind::fixed : CommandKind::none;
}

} // namespace main_window
