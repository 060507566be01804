/* The header compiles as C, and its layout checks hold there too. */
#include "api/qmapi.h"

int qmapi_header_c_size_base(void) { return (int)sizeof(MountDriveParams); }
