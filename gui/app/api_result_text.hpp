#pragma once
// The message text the GUI shows for a client-library result code.

// Static texts, never null; any code without a text of its own gives "Operation failed.".
const char16_t* ApiResultText(int code);
