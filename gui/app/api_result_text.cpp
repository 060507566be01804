/*
 * Maps a client-library result code to a fixed UTF-16 message, so callers get a static text and
 * never a null. Several codes share the text "Internal error", and any code that is not listed
 * falls through to a general failure text.
 */
#include "gui/app/api_result_text.hpp"

const char16_t* ApiResultText(int code)
{
    switch (code) {
    case 0:
        return u"Operation completed successfully.";
    case -2:
        return u"Login failed. Please check the internet connection.";
    case -3:
        return u"Server authentication failed. Please check the credentials supplied.";
    case -4:
        return u"This drive letter is already in use. Please select another one.";
    case -5:
        return u"Driver installation failed. Try rebooting your PC and if the error remains please "
               u"contact Tessaline.";
    case -6:
        // The text the user sees for a failed mount.
        return u"Mounting the drive failed. Contact the log for details.";
    case -7:
    // These three codes all show the same text.
    case -9:
    case -10:
        return u"Internal error";
    case -8:
        return u"Quillmap service is outdated. Please reinstall the application.";
    case -13:
        return u"Cache subsystem initialization failed. Please make sure you have write rights in the "
               u"cache folder (default is \"/var/cache/quillmap\") and some free space left.";
    case -14:
        return u"Quillmap service is not running. Please run Quillmap as root to start the service.";
    case -15:
        return u"Quillmap service is not found. Please reinstall Quillmap.";
    case -16:
        return u"Quillmap service communication failed. Please try again. If the problem persists "
               u"please reinstall Quillmap.";
    case -17:
        return u"Quillmap service could not start. Please reinstall Quillmap.";
    case -18:
        return u"TLS is not supported. Please use an http:// or ftp:// address.";
    // Any code without its own case, such as -1, -11, -12 or any positive code; StartupFailureText
    // handles -1 itself before it gets here.
    default:
        return u"Operation failed.";
    }
}
