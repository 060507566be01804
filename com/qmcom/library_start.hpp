#pragma once
// The objects' share of the client library. The library keeps a single start: its first shutdown
// ends it for everyone in the process, closing the service connection and with it every drive
// mounted with AutoRemove. So the objects count the starts they hold, and the library is shut down
// when the last object holding one goes, not when the first does.

namespace qmcom {

// QuillmapStartup and its result; on success (0) this caller now holds a start.
int hold_library_start();
// Gives a held start back; the last one shuts the library down.
void release_library_start();

} // namespace qmcom
