#pragma once
// CService, the object behind Quillmap.Service: each IService method forwards to an export of the
// client library, which the object starts on its first call.

#include "com/qmcom/iservice.hpp"

#include <span>

namespace com {
struct member_info;
}

namespace qmcom {

class CService : public IService {
public:
    // IDispatch
    HRESULT GetTypeInfoCount(com::UINT* count) override;
    HRESULT GetTypeInfo(com::UINT index, com::LCID lcid, com::ITypeInfo** out) override;
    HRESULT GetIDsOfNames(const com::GUID& iid, com::OLECHAR** names, com::UINT count, com::LCID lcid,
                          com::DISPID* ids) override;
    HRESULT Invoke(com::DISPID id, const com::GUID& iid, com::LCID lcid, com::WORD flags, com::DISPPARAMS* params,
                   VARIANT* result, com::EXCEPINFO* exception, com::UINT* arg_error) override;

    // IService
    HRESULT MountDrive(BSTR DriveLetter, BSTR URL, BSTR User, BSTR Pass, BSTR ProxyHost, ULONG ProxyPort,
                       BSTR ProxyUser, BSTR ProxyPass, BSTR Param, VARIANT_BOOL AutoRemove,
                       VARIANT_BOOL ScheduleAutoMountOnly, VARIANT_BOOL IsICSorTL, ULONG* ErrorCode) override;
    HRESULT UnmountDrive(BSTR DriveLetter, ULONG* ErrorCode) override;
    HRESULT RemoveAllDrives(ULONG* ErrorCode) override;
    HRESULT SetSizes(BSTR DriveLetter, std::int64_t TotalSize, std::int64_t FreeSize, ULONG* ErrorCode) override;
    HRESULT ShowNetworkActivityWindow() override;
    HRESULT get_ServiceAutostart(VARIANT_BOOL* pVal) override;
    HRESULT put_ServiceAutostart(VARIANT_BOOL newVal) override;
    HRESULT SetDriveAutoMount(BSTR DriveLetter, VARIANT_BOOL bAutoMount, ULONG* ErrorCode) override;
    HRESULT get_DrivesList(BSTR* pVal) override;
    HRESULT GetDriveProperties(BSTR DriveLetter, VARIANT* Param, VARIANT* AutoMount, ULONG* ErrorCode) override;
    HRESULT GetAutomountedDrivesList(VARIANT* Letters, VARIANT* ParametersArray, ULONG* ErrorCode) override;
    HRESULT SetDriveWriteProtected(BSTR DriveLetter, VARIANT_BOOL WriteProtected, ULONG* ErrorCode) override;

    // IUnknown, IDispatch and IService; nullptr for anything else.
    com::IUnknown* find_interface(const com::GUID& iid);

    // The members as scripts call them, in dispatch-id order.
    static std::span<const com::member_info> members();

protected:
    CService();
    ~CService();
    CService(const CService&) = delete;
    CService& operator=(const CService&) = delete;

private:
    // Starts the client library unless this object holds a start; 0 or the start-up's failure,
    // which the next call tries again.
    int lazy_start();
    // The same for a method with an error code: false with the start-up's code in error.
    bool started(ULONG& error);

    bool holds_start_ = false; // a start succeeded, so this object keeps it
};

} // namespace qmcom
