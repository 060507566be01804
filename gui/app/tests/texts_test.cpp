/*
 * Tests the text helpers: the message for each API result code, the startup failure message, and
 * the hex encoder and decoder. Each table-driven loop streams the input into the failing
 * assertion's message, so a failure names its case.
 */
#include "gui/app/api_result_text.hpp"
#include "gui/app/hex_text.hpp"
#include "gui/app/startup.hpp"

#include <gtest/gtest.h>

TEST(ApiResultText, EachCodeHasItsText)
{
    // Codes without a text of their own, such as -11, -20 and positive 1, fall back to "Operation
    // failed."; -7, -9 and -10 share "Internal error".
    const std::pair<int, std::u16string_view> cases[] = {
        {0, u"Operation completed successfully."},
        {-1, u"Operation failed."},
        {-2, u"Login failed. Please check the internet connection."},
        {-3, u"Server authentication failed. Please check the credentials supplied."},
        {-4, u"This drive letter is already in use. Please select another one."},
        {-5, u"Driver installation failed. Try rebooting your PC and if the error remains please contact Tessaline."},
        {-6, u"Mounting the drive failed. Contact the log for details."},
        {-7, u"Internal error"},
        {-8, u"Quillmap service is outdated. Please reinstall the application."},
        {-9, u"Internal error"},
        {-10, u"Internal error"},
        {-11, u"Operation failed."},
        {-13, u"Cache subsystem initialization failed. Please make sure you have write rights in the cache folder "
              u"(default is \"/var/cache/quillmap\") and some free space left."},
        {-14, u"Quillmap service is not running. Please run Quillmap as root to start the service."},
        {-15, u"Quillmap service is not found. Please reinstall Quillmap."},
        {-16, u"Quillmap service communication failed. Please try again. If the problem persists please reinstall "
              u"Quillmap."},
        {-17, u"Quillmap service could not start. Please reinstall Quillmap."},
        {-18, u"TLS is not supported. Please use an http:// or ftp:// address."},
        {-20, u"Operation failed."},
        {1, u"Operation failed."},
    };
    for (auto [code, text] : cases)
        EXPECT_EQ(ApiResultText(code), text) << code;
}

TEST(StartupFailureText, MinusOneHasItsOwnTextOthersCarryTheCode)
{
    // -1 replaces the generic text with its own startup message. Any other code keeps
    // ApiResultText's text, including the fallback for an unknown code such as -99, and adds a
    // second line with the code.
    EXPECT_EQ(StartupFailureText(-1),
              u"Error initializing Quillmap. Please try again. If the problem persists please reinstall Quillmap.");
    EXPECT_EQ(StartupFailureText(-14),
              u"Quillmap service is not running. Please run Quillmap as root to start the service.\n"
              u"(Error code: -14)");
    EXPECT_EQ(StartupFailureText(-99), u"Operation failed.\n(Error code: -99)");
}

TEST(HexText, EncodesUppercaseAndDecodesEitherCase)
{
    // Encoding is uppercase: 0xAB becomes "AB", and an empty span gives an empty string.
    const std::uint8_t bytes[] = {0x00, 0xAB, 0xFF};
    EXPECT_EQ(HexEncode(bytes), "00ABFF");
    EXPECT_EQ(HexEncode({}), "");
    for (const char* text : {"00ABFF", "00abff", "00aBfF"})
        EXPECT_EQ(HexDecode(text), (std::vector<std::uint8_t>{0x00, 0xAB, 0xFF})) << text;
}

TEST(HexText, DamagedTextIsRefused)
{
    // Odd length, a non-hex digit, a blank and a sign each make HexDecode return an empty
    // optional.
    for (const char* text : {"0", "00A", "0G", "zz", "0 ", "-1"})
        EXPECT_FALSE(HexDecode(text)) << text;
    // Empty text is not a failure: it decodes to an empty vector.
    EXPECT_EQ(HexDecode(""), std::vector<std::uint8_t>{});
}
