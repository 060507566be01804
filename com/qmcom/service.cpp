/*
 * Implements the automation object CService by forwarding each IService method to the client
 * library's C functions. Most strings arrive as BSTRs and are passed on as UTF-8. Methods with
 * ErrorCode return library results through it in unsigned form while returning S_OK; the others
 * turn a failure into E_FAIL. The library is started by the first method that needs it, and that
 * start is held until the object is destroyed. The constructor takes a module lock that the
 * destructor gives back, and the list methods retry with doubled buffers while the library reports
 * them too small.
 */
#include "com/qmcom/service.hpp"

#include "api/qmapi.h"
#include "com/qmcom/ids.hpp"
#include "com/qmcom/library_start.hpp"
#include "com/qmcom/module_handle.hpp"
#include "com/runtime/module_lock.hpp"
#include "com/runtime/safearray.hpp"

#include <string>
#include <vector>

namespace qmcom {
namespace {

using namespace com;

// The buffers of the list exports grow while the library answers "buffer too small"; a library
// that keeps answering so past this many characters is taken as failing.
constexpr unsigned buffer_ceiling = 1u << 20;

std::string narrow(BSTR s) { return bstr_to_utf8(s); }
// The int result is reinterpreted as unsigned: -9 becomes 4294967287, and 0 stays 0.
ULONG error_code(int result) { return static_cast<ULONG>(result); }

// Calls fill(cch, buffer) with a buffer of `initial` characters, doubled while it answers -9.
template <typename Fill>
int grow_while_too_small(unsigned initial, std::vector<char16_t>& buffer, Fill fill)
{
    // Starting at 30, the sizes run 30, 60, 120 and so on. The first size at or above the ceiling,
    // 1966080, is the last one tried, and its too-small answer is returned as it is.
    for (unsigned cch = initial;; cch *= 2) {
        buffer.assign(cch, u'\0');
        const int r = fill(cch, buffer.data());
        if (r != ResultBufferTooSmall) return r;
        if (cch >= buffer_ceiling) return r;
    }
}

// The text up to its NUL (or the buffer's end).
std::u16string_view text_of(const std::vector<char16_t>& buffer, std::size_t from = 0)
{
    std::u16string_view all(buffer.data(), buffer.size());
    all = all.substr(std::min(from, all.size()));
    // A start past the end gives an empty view, and with no NUL the rest of the buffer is taken.
    return all.substr(0, all.find(u'\0'));
}

} // namespace

CService::CService()
{
    // The handle is the internal module's address, or null when that module is not loaded.
    set_hinstance(reinterpret_cast<HINSTANCE>(internal_module_handle()));
    // The lock keeps can_unload_now at S_FALSE while this object lives.
    module_lock();
}

CService::~CService()
{
    module_unlock();
    // Only an object that actually got a start gives one back, so the shared count stays matched.
    if (holds_start_) release_library_start();
}

int CService::lazy_start()
{
    // A held start is reused. A failed one leaves holds_start_ false, so the next call tries
    // again.
    if (holds_start_) return ResultOk;
    const int result = hold_library_start();
    holds_start_ = result == ResultOk;
    return result;
}

bool CService::started(ULONG& error)
{
    const int result = lazy_start();
    // ErrorCode is set here only on failure; on success the calling method writes it after the
    // library call.
    if (result != ResultOk) error = error_code(result);
    return result == ResultOk;
}

IUnknown* CService::find_interface(const GUID& iid)
{
    // All three interfaces are served by the same IService pointer; any other IID gets null.
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_IService) return static_cast<IService*>(this);
    return nullptr;
}

HRESULT CService::MountDrive(BSTR DriveLetter, BSTR URL, BSTR User, BSTR Pass, BSTR ProxyHost, ULONG ProxyPort,
                             BSTR ProxyUser, BSTR ProxyPass, BSTR Param, VARIANT_BOOL AutoRemove,
                             VARIANT_BOOL ScheduleAutoMountOnly, VARIANT_BOOL IsICSorTL, ULONG* ErrorCode)
{
    if (!ErrorCode) return E_POINTER;
    // A failed start is reported through ErrorCode with S_OK, like any other library failure.
    if (!started(*ErrorCode)) return S_OK;
    // These strings back the c_str pointers stored in p, so they must live until MountDrive
    // returns.
    const std::string letter = narrow(DriveLetter), url = narrow(URL), user = narrow(User), pass = narrow(Pass),
                      proxy_host = narrow(ProxyHost), proxy_user = narrow(ProxyUser), proxy_pass = narrow(ProxyPass);
    MountDriveParams p {};
    p.cbSize = QM_MDP_SIZE_BASE;
    p.DriveLetter = letter.c_str();
    p.URL = url.c_str();
    p.User = user.c_str();
    p.Pass = pass.c_str();
    p.ProxyUser = proxy_user.c_str();
    p.ProxyPass = proxy_pass.c_str();
    p.ProxyHost = proxy_host.c_str();
    p.ProxyPort = ProxyPort;
    // Param is handed over as the BSTR itself, not converted to UTF-8 like the other strings.
    p.Param = Param;
    p.AutoRemove = AutoRemove;                       // widened with its sign: -1 or 0
    p.ScheduleAutoMountOnly = ScheduleAutoMountOnly;
    // IsICSorTL is reduced to 1 or 0, while the two flags above keep their VARIANT_BOOL value.
    p.IsICSorTL = IsICSorTL ? 1 : 0;
    *ErrorCode = error_code(::MountDrive(&p));
    return S_OK;
}

HRESULT CService::UnmountDrive(BSTR DriveLetter, ULONG* ErrorCode)
{
    if (!ErrorCode) return E_POINTER;
    if (!started(*ErrorCode)) return S_OK;
    *ErrorCode = error_code(::UnmountDrive(narrow(DriveLetter).c_str()));
    return S_OK;
}

HRESULT CService::RemoveAllDrives(ULONG* ErrorCode)
{
    if (!ErrorCode) return E_POINTER;
    if (!started(*ErrorCode)) return S_OK;
    *ErrorCode = error_code(::RemoveAllDrives());
    return S_OK;
}

// The sizes are passed on reinterpreted as unsigned, so -1 arrives as 18446744073709551615.
HRESULT CService::SetSizes(BSTR DriveLetter, std::int64_t TotalSize, std::int64_t FreeSize, ULONG* ErrorCode)
{
    if (!ErrorCode) return E_POINTER;
    if (!started(*ErrorCode)) return S_OK;
    *ErrorCode = error_code(::SetSizes(narrow(DriveLetter).c_str(), static_cast<std::uint64_t>(TotalSize),
                                       static_cast<std::uint64_t>(FreeSize)));
    return S_OK;
}

HRESULT CService::ShowNetworkActivityWindow()
{
    // With no ErrorCode to report through, a failed start or a failed library call becomes E_FAIL.
    if (lazy_start() != ResultOk) return E_FAIL;
    return ::ShowNetworkActivityWindow() != 0 ? E_FAIL : S_OK;
}

HRESULT CService::get_ServiceAutostart(VARIANT_BOOL* pVal)
{
    if (lazy_start() != ResultOk) return E_FAIL;
    if (!pVal) return E_POINTER;
    int autostart = 0;
    // Any nonzero library result becomes E_FAIL and leaves *pVal untouched.
    if (::GetServiceAutostart(&autostart) != 0) return E_FAIL;
    *pVal = autostart ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

HRESULT CService::put_ServiceAutostart(VARIANT_BOOL newVal)
{
    if (lazy_start() != ResultOk) return E_FAIL;
    // The library reports a refused change; passing that on keeps a failure from reading as success.
    return ::SetServiceAutostart(newVal != 0 ? 1 : 0) != 0 ? E_FAIL : S_OK;
}

// bAutoMount is reduced to 1 or 0 before it reaches the library.
HRESULT CService::SetDriveAutoMount(BSTR DriveLetter, VARIANT_BOOL bAutoMount, ULONG* ErrorCode)
{
    if (!ErrorCode) return E_POINTER;
    if (!started(*ErrorCode)) return S_OK;
    *ErrorCode = error_code(::SetDriveAutoMount(narrow(DriveLetter).c_str(), bAutoMount != 0 ? 1 : 0));
    return S_OK;
}

HRESULT CService::get_DrivesList(BSTR* pVal)
{
    if (lazy_start() != ResultOk) return E_FAIL;
    if (!pVal) return E_POINTER;
    std::vector<char16_t> buffer;
    // Any nonzero result becomes E_FAIL, including a too-small answer past the ceiling.
    if (grow_while_too_small(30, buffer, [](unsigned cch, char16_t* b) { return ::GetDrivesList(cch, b); }) != 0)
        return E_FAIL;
    // Only the text up to the first NUL becomes the returned string.
    BSTR letters = bstr_alloc(text_of(buffer));
    if (!letters) return E_OUTOFMEMORY;
    *pVal = letters;
    return S_OK;
}

HRESULT CService::GetDriveProperties(BSTR DriveLetter, VARIANT* Param, VARIANT* AutoMount, ULONG* ErrorCode)
{
    if (!Param || !AutoMount || !ErrorCode) return E_POINTER;
    if (!started(*ErrorCode)) return S_OK;
    const std::string letter = narrow(DriveLetter);
    int automount = 0;
    std::vector<char16_t> buffer;
    // automount is captured by reference, so the value written by the last, successful attempt is
    // the one used.
    const int r = grow_while_too_small(100, buffer, [&](unsigned cch, char16_t* b) {
        return ::GetDriveProperties(letter.c_str(), cch, b, &automount);
    });
    // On failure, Param and AutoMount are left as they came in.
    if (r != 0) {
        *ErrorCode = error_code(r);
        return S_OK;
    }
    BSTR param = bstr_alloc(text_of(buffer));
    if (!param) return E_OUTOFMEMORY;
    Param->vt = VT_BSTR;
    Param->bstr = param;
    AutoMount->vt = VT_BOOL;
    AutoMount->boolean = automount ? VARIANT_TRUE : VARIANT_FALSE;
    *ErrorCode = 0;
    return S_OK;
}

HRESULT CService::GetAutomountedDrivesList(VARIANT* Letters, VARIANT* ParametersArray, ULONG* ErrorCode)
{
    if (!Letters || !ParametersArray || !ErrorCode) return E_POINTER;
    if (!started(*ErrorCode)) return S_OK;
    std::vector<char16_t> letters;
    std::vector<char16_t> params;
    int r;
    // Both buffers double together from 30 and 200, and only the parameter buffer is checked
    // against the ceiling. Its last try has 1638400 characters, with 245760 for the letters.
    for (unsigned cch_letters = 30, cch_params = 200;; cch_letters *= 2, cch_params *= 2) {
        letters.assign(cch_letters, u'\0');
        params.assign(cch_params, u'\0');
        r = ::GetAutomountedDrivesList(cch_letters, letters.data(), cch_params, params.data());
        if (r != ResultBufferTooSmall || cch_params >= buffer_ceiling) break;
    }
    if (r != 0) {
        *ErrorCode = error_code(r);
        return S_OK;
    }
    // One site text per letter, one after another, each ending with its NUL.
    const std::u16string_view letter_text = text_of(letters);
    // The array has one element per drive letter, indexed from 0.
    SAFEARRAY* array = safearray_create_vector(VT_BSTR, 0, static_cast<ULONG>(letter_text.size()));
    if (!array) return E_FAIL;
    std::size_t at = 0;
    // Each element takes the next NUL-ended text from params: letters EF with params a, NUL, b,
    // NUL fill element 0 with a and element 1 with b. The walk stops early if params runs out.
    for (std::size_t i = 0; i < letter_text.size() && at < params.size(); ++i) {
        const std::u16string_view text = text_of(params, at);
        // element owns the temporary string for this iteration only.
        com::bstr element(text);
        BSTR value = element.get();
        // A failed element destroys the array so that a partly filled one is not handed out.
        if (!value || failed(safearray_put_element(array, static_cast<LONG>(i), &value))) {
            safearray_destroy(array);
            return E_FAIL;
        }
        at += text.size() + 1;
    }
    BSTR letters_bstr = bstr_alloc(letter_text);
    if (!letters_bstr) {
        safearray_destroy(array);
        return E_OUTOFMEMORY;
    }
    Letters->vt = VT_BSTR;
    Letters->bstr = letters_bstr;
    // The caller receives the letters string and the array through the two out variants.
    ParametersArray->vt = VT_ARRAY | VT_BSTR;
    ParametersArray->array = array;
    *ErrorCode = 0;
    return S_OK;
}

// WriteProtected is passed on as its VARIANT_BOOL value, not reduced to 1 or 0.
HRESULT CService::SetDriveWriteProtected(BSTR DriveLetter, VARIANT_BOOL WriteProtected, ULONG* ErrorCode)
{
    if (!ErrorCode) return E_POINTER;
    if (!started(*ErrorCode)) return S_OK;
    *ErrorCode = error_code(::SetDriveWriteProtected(narrow(DriveLetter).c_str(), WriteProtected));
    return S_OK;
}

} // namespace qmcom
