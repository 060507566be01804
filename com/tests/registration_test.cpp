// Registration of Quillmap.Service in the registry stand-in, and finding the class again by name.

#include "com/qmcom/ids.hpp"
#include "com/qmcom/registration.hpp"
#include "com/runtime/activation.hpp"
#include "com/tests/temp_root.hpp"
#include "platform/codepage.hpp"
#include "platform/registry.hpp"

#include <optional>
#include <string>

namespace {

using namespace com;
using platform::registry_hive;
using platform::registry_key;

class ComRegistration : public comtest::temp_root_test {
protected:
    // An empty value name reads the key's default value; a missing key or value gives nullopt,
    // which fails the comparison with the expected string.
    static std::optional<std::string> text(const std::string& key, const std::string& value = "")
    {
        auto k = registry_key::open(registry_hive::classes_root, key);
        if (!k) return std::nullopt;
        auto v = k->query_string(value);
        if (!v) return std::nullopt;
        return platform::utf16_to_utf8(*v);
    }
    static bool exists(const std::string& key) { return registry_key::open(registry_hive::classes_root, key).has_value(); }
};

// An absolute path; register_server answers E_INVALIDARG for a relative one.
constexpr const char* module = "/opt/quillmap/lib/libqmcom.so";
const std::string clsid = "{F21EE8F7-6A19-48BF-A5F1-3E07985C9F76}";
const std::string appid = "{C802A235-9153-4B93-9EF7-71F97A8D5780}";
const std::string libid = "{7D8EC486-98A4-4C9D-BFD0-511C912524BD}";
const std::string iid = "{BE80A0C1-0AA6-4E5A-B729-4D1B24D912B1}";

TEST_F(ComRegistration, WritesTheAppIdTheClassAndItsTypeLibrary)
{
    ASSERT_EQ(qmcom::register_server(module), S_OK);
    const struct {
        std::string key, value, expected;
    } entries[] = {
        { "AppID\\" + appid, "", "Quillmap" },
        { "AppID\\quillmapusr.DLL", "AppID", appid },
        { "Quillmap.Service.1", "", "Service Class" },
        { "Quillmap.Service.1\\CLSID", "", clsid },
        { "Quillmap.Service", "", "Service Class" },
        { "Quillmap.Service\\CLSID", "", clsid },
        { "Quillmap.Service\\CurVer", "", "Quillmap.Service.1" },
        { "CLSID\\" + clsid, "", "Service Class" },
        { "CLSID\\" + clsid, "AppID", appid },
        { "CLSID\\" + clsid + "\\ProgID", "", "Quillmap.Service.1" },
        { "CLSID\\" + clsid + "\\VersionIndependentProgID", "", "Quillmap.Service" },
        { "CLSID\\" + clsid + "\\InprocServer32", "", module },
        { "CLSID\\" + clsid + "\\InprocServer32", "ThreadingModel", "Apartment" },
        { "CLSID\\" + clsid + "\\TypeLib", "", libid },
        { "TypeLib\\" + libid + "\\1.0", "", "Quillmap 1.0 Type Library" },
        { "TypeLib\\" + libid + "\\1.0\\0\\linux64", "", module },
        { "Interface\\" + iid, "", "IService" },
        { "Interface\\" + iid + "\\TypeLib", "", libid },
        { "Interface\\" + iid + "\\TypeLib", "Version", "1.0" },
    };
    // Each entry is checked on its own, and a failure reports its key and value name.
    for (const auto& e : entries) EXPECT_EQ(text(e.key, e.value), e.expected) << e.key << " " << e.value;
    // Only the key's presence matters here; it carries no value.
    EXPECT_TRUE(exists("CLSID\\" + clsid + "\\Programmable"));

    GUID found;
    ASSERT_EQ(clsid_from_progid("Quillmap.Service", &found), S_OK);
    EXPECT_EQ(found, qmcom::CLSID_Service);
    ASSERT_EQ(clsid_from_progid("quillmap.service.1", &found), S_OK) << "names compare without case";
    EXPECT_EQ(found, qmcom::CLSID_Service);
    // A braced GUID string is accepted directly, without a registry lookup by name.
    ASSERT_EQ(clsid_from_progid(clsid, &found), S_OK);
    EXPECT_EQ(found, qmcom::CLSID_Service);
    // Empty text, an unregistered name, a registry path and a malformed GUID all fail the same
    // way.
    for (const char* bad : { "", "Quillmap.Nothing", "CLSID\\" "{F21EE8F7-6A19-48BF-A5F1-3E07985C9F76}", "{not a guid}" })
        EXPECT_EQ(clsid_from_progid(bad, &found), CO_E_CLASSSTRING) << bad;
}

TEST_F(ComRegistration, RegisteringAgainWritesTheClassKeyAfresh)
{
    ASSERT_EQ(qmcom::register_server(module), S_OK);
    // A subkey that registration never writes is added, to show that registering again deletes the
    // whole class key before rewriting it.
    auto stale = registry_key::create(registry_hive::classes_root, "CLSID\\" + clsid + "\\LocalServer32");
    ASSERT_TRUE(stale);
    // The second path has to appear in InprocServer32, which shows the earlier value was replaced.
    ASSERT_EQ(qmcom::register_server("/usr/lib/quillmap/libqmcom.so"), S_OK);
    EXPECT_FALSE(exists("CLSID\\" + clsid + "\\LocalServer32"));
    EXPECT_EQ(text("CLSID\\" + clsid + "\\InprocServer32"), "/usr/lib/quillmap/libqmcom.so");
    EXPECT_EQ(qmcom::register_server("relative/libqmcom.so"), E_INVALIDARG);
}

TEST_F(ComRegistration, UnregisteringRemovesEverythingButTheSharedParents)
{
    ASSERT_EQ(qmcom::register_server(module), S_OK);
    // An unrelated class under CLSID shows that unregistering deletes only its own subtrees.
    auto other = registry_key::create(registry_hive::classes_root, "CLSID\\{00000000-0000-0000-0000-000000000001}");
    ASSERT_TRUE(other);
    ASSERT_EQ(qmcom::unregister_server(), S_OK);
    for (const std::string& key : { "AppID\\" + appid, std::string("AppID\\quillmapusr.DLL"), std::string("Quillmap.Service"),
                                   std::string("Quillmap.Service.1"), "CLSID\\" + clsid, "TypeLib\\" + libid,
                                   "Interface\\" + iid })
        EXPECT_FALSE(exists(key)) << key;
    EXPECT_TRUE(exists("CLSID"));
    EXPECT_TRUE(exists("AppID"));
    EXPECT_TRUE(exists("CLSID\\{00000000-0000-0000-0000-000000000001}")) << "other classes stay";

    // out starts non-null, so the test can see that a failed create_instance resets it.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(create_instance(qmcom::CLSID_Service, nullptr, IID_IDispatch, &out), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(out, nullptr);
    GUID found;
    EXPECT_EQ(clsid_from_progid("Quillmap.Service", &found), CO_E_CLASSSTRING);
    // Running it a second time over an empty registry still succeeds.
    EXPECT_EQ(qmcom::unregister_server(), S_OK) << "nothing left to remove is no failure";
}

} // namespace
