#pragma once
// IService: the dual interface of Quillmap.Service. Its methods follow the seven of IUnknown and
// IDispatch in this order. ErrorCode receives the client library's result code in its unsigned
// 32-bit form (-3 arrives as 4294967293).

#include "com/runtime/interfaces.hpp"

namespace qmcom {

using com::BSTR;
using com::HRESULT;
using com::ULONG;
using com::VARIANT;
using com::VARIANT_BOOL;

struct IService : com::IDispatch {
    virtual HRESULT MountDrive(BSTR DriveLetter, BSTR URL, BSTR User, BSTR Pass, BSTR ProxyHost, ULONG ProxyPort,
                               BSTR ProxyUser, BSTR ProxyPass, BSTR Param, VARIANT_BOOL AutoRemove,
                               VARIANT_BOOL ScheduleAutoMountOnly, VARIANT_BOOL IsICSorTL, ULONG* ErrorCode) = 0;
    virtual HRESULT UnmountDrive(BSTR DriveLetter, ULONG* ErrorCode) = 0;
    virtual HRESULT RemoveAllDrives(ULONG* ErrorCode) = 0;
    virtual HRESULT SetSizes(BSTR DriveLetter, std::int64_t TotalSize, std::int64_t FreeSize, ULONG* ErrorCode) = 0;
    virtual HRESULT ShowNetworkActivityWindow() = 0;
    virtual HRESULT get_ServiceAutostart(VARIANT_BOOL* pVal) = 0;
    virtual HRESULT put_ServiceAutostart(VARIANT_BOOL newVal) = 0;
    virtual HRESULT SetDriveAutoMount(BSTR DriveLetter, VARIANT_BOOL bAutoMount, ULONG* ErrorCode) = 0;
    virtual HRESULT get_DrivesList(BSTR* pVal) = 0;
    virtual HRESULT GetDriveProperties(BSTR DriveLetter, VARIANT* Param, VARIANT* AutoMount, ULONG* ErrorCode) = 0;
    virtual HRESULT GetAutomountedDrivesList(VARIANT* Letters, VARIANT* ParametersArray, ULONG* ErrorCode) = 0;
    virtual HRESULT SetDriveWriteProtected(BSTR DriveLetter, VARIANT_BOOL WriteProtected, ULONG* ErrorCode) = 0;

protected:
    ~IService() = default;
};

} // namespace qmcom
