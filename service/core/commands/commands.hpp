#pragma once
// The handlers of the command codes, one per file.

#include "service/core/dispatcher.hpp"

#define QM_COMMAND(name) dispatch_result name(command_context& context, pipe_client& client, cmd_bytes message)

QM_COMMAND(cmd_get_version);
QM_COMMAND(cmd_mount_drive);
QM_COMMAND(cmd_mount_drive2);
QM_COMMAND(cmd_unmount_drive);
QM_COMMAND(cmd_manage_login);
QM_COMMAND(cmd_set_drive_label);
QM_COMMAND(cmd_get_drives_list);
QM_COMMAND(cmd_get_drive_property);
QM_COMMAND(cmd_get_automount_list);
QM_COMMAND(cmd_set_auto_mount);
QM_COMMAND(cmd_set_sizes);
QM_COMMAND(cmd_set_write_protect);
QM_COMMAND(cmd_set_proxy);
QM_COMMAND(cmd_set_output);
QM_COMMAND(cmd_show_network_activity_window);
QM_COMMAND(cmd_set_statistics_to_gather);
QM_COMMAND(cmd_set_statistics_update_interval);
QM_COMMAND(cmd_obtain_statistics);
QM_COMMAND(cmd_attach_progress_window);

// The progress writer of the mount commands: a mount reply {1, percent} on the client's pipe.
drv_mgr::progress_callback mount_progress_writer(pipe_client& client);
