/* libqmapi: mount remote sites as drives through the Quillmap service.
 *
 * Every function returns an ApiResult code (0 success, a negative number on failure) unless noted.
 * Calls are serialised by one library lock; a call made from inside a mount's progress callback is
 * refused with ResultFailed. Text parameters are UTF-8 (narrow) or UTF-16 (QMWCHAR); buffer sizes
 * count QMWCHAR units. */
#ifndef QUILLMAP_QMAPI_H
#define QUILLMAP_QMAPI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
typedef char16_t QMWCHAR;
extern "C" {
#else
#include <uchar.h>
typedef char16_t QMWCHAR;
#endif

#if defined(QMAPI_BUILD)
#define QMAPI_EXPORT __attribute__((visibility("default")))
#else
#define QMAPI_EXPORT
#endif

typedef enum ApiResult {
    ResultOk = 0,
    ResultFailed = -1,
    ResultLoginFailed = -2,
    ResultAuthFailed = -3,
    ResultLetterInUse = -4,
    ResultDriverInstallFailed = -5, /* reserved: nothing returns it */
    ResultMountFailed = -6,
    ResultNotStarted = -7,
    ResultWrongServiceVersion = -8,
    ResultBufferTooSmall = -9,
    ResultBadParameter = -10,
    ResultCacheInitFailed = -13,
    ResultServiceNotRunning = -14,
    ResultServiceNotFound = -15,
    ResultServiceCommFailed = -16,
    ResultServiceStartFailed = -17,
    ResultTlsNotSupported = -18 /* an https:// (or ftps://) address: only http:// and ftp:// are served */
} ApiResult;

/* Called on the caller's thread during MountDrive with 30, 50 (while the service starts its
 * driver), 60 and 80. The result is ignored. */
typedef int (*MountProgressCallback)(int percent, void* context);

/* One FTP login: the session types it serves (low 8 bits) and its user name and password. */
typedef struct QMFTPCREDENTIALS {
    uint32_t TypeMask;
    const char* User;
    const char* Password;
} QMFTPCREDENTIALS;

/* An FTP restriction entry, handed to the service byte for byte. */
typedef struct QMFTPRESTRICTIONS {
    uint8_t Bytes[48];
} QMFTPRESTRICTIONS;

/* Fields shared by all three forms of the mount parameter block. Null strings are sent empty. */
#define QM_MOUNT_PARAMS_BASE_FIELDS                                                                  \
    uint32_t cbSize;                /* QM_MDP_SIZE_BASE, QM_MDP_SIZE_DAV or QM_MDP_SIZE_FTP */         \
    const char* DriveLetter;        /* "X", "X:" or a folder path; never null or empty */              \
    const char* URL;                /* "http://" or "ftp://", host, optional ":port", optional path */ \
    const char* User;                                                                                \
    const char* Pass;                                                                                \
    const char* ProxyUser;                                                                           \
    const char* ProxyPass;                                                                           \
    const char* ProxyHost;                                                                           \
    uint32_t ProxyPort;                                                                              \
    const QMWCHAR* Param;           /* site text kept with the drive */                                \
    int AutoRemove;                 /* the drive goes when this library's connection closes */         \
    int ScheduleAutoMountOnly;      /* only store an AutoMount record; the login is not tried */       \
    int IsICSorTL;                  /* hosted-service login */                                        \
    MountProgressCallback ProgressCallback; /* may be null */                                          \
    void* ProgressContext;

/* Fields of both extended forms (Version must be 6). */
#define QM_MOUNT_PARAMS_EXT_FIELDS                                                                   \
    uint32_t Version;                                                                                \
    uint32_t Kind;                  /* 0 WebDAV (MountDriveParamsEx), 1 FTP (MountDriveParamsFtp) */   \
    uint32_t CodePage;                                                                               \
    uint32_t ConnectionFlag;                                                                         \
    const QMWCHAR* VolumeLabel;     /* null or empty: the default label */

typedef struct MountDriveParams {
    QM_MOUNT_PARAMS_BASE_FIELDS
} MountDriveParams;

typedef struct MountDriveParamsEx {
    QM_MOUNT_PARAMS_BASE_FIELDS
    QM_MOUNT_PARAMS_EXT_FIELDS
    const char* StorageServer;      /* hosted service's storage server */
    uint32_t RateLimit;             /* download limit in bytes per second, 0 for none */
} MountDriveParamsEx;

typedef struct MountDriveParamsFtp {
    QM_MOUNT_PARAMS_BASE_FIELDS
    QM_MOUNT_PARAMS_EXT_FIELDS
    uint32_t IsPassive;
    uint32_t CredentialCount;
    const QMFTPCREDENTIALS* Credentials;   /* null: no entries */
    uint32_t RestrictionCount;
    const QMFTPRESTRICTIONS* Restrictions; /* null: no entries */
} MountDriveParamsFtp;

/* cbSize values. QM_MDP_SIZE_EXT is where the extended forms' shared fields end: a block at least
 * that long with Version 6 is one of the extended forms. */
#if UINTPTR_MAX == 0xFFFFFFFFu
#define QM_MDP_SIZE_BASE 60
#define QM_MDP_SIZE_EXT 80
#define QM_MDP_SIZE_DAV 88
#define QM_MDP_SIZE_FTP 100
#define QM_FTP_CREDENTIALS_SIZE 12
#else
#define QM_MDP_SIZE_BASE 112
#define QM_MDP_SIZE_EXT 136
#define QM_MDP_SIZE_DAV 152
#define QM_MDP_SIZE_FTP 168
#define QM_FTP_CREDENTIALS_SIZE 24
#endif
#define QM_FTP_RESTRICTIONS_SIZE 48
#define QM_MDP_VERSION 6

/* ObtainStatistics gives one QMSTAT_DRIVE per requested letter (upper-cased, A to Z, each once, in
 * the order given). A drive the service reported nothing for has zero counts and null arrays. */
typedef struct QMSTAT_LONG {  /* a read (flag 256) or a write (flag 512) */
    uint32_t Flags;           /* the operation's kind; bit 0 set while it runs */
    uint64_t Offset;
    uint64_t Size;
    const char* Path;
    uint32_t Reserved;
} QMSTAT_LONG;

typedef struct QMSTAT_SHORT { /* any other operation */
    uint32_t Flags;
    const char* Path;
    uint32_t Reserved;
} QMSTAT_SHORT;

typedef struct QMSTAT_DRIVE {
    const QMSTAT_LONG* Long;
    uint32_t LongCount;
    const QMSTAT_SHORT* Short;
    uint32_t ShortCount;
} QMSTAT_DRIVE;

QMAPI_EXPORT int QuillmapStartup(void);
QMAPI_EXPORT int QuillmapShutdown(void);
QMAPI_EXPORT int MountDrive(const MountDriveParams* params);
QMAPI_EXPORT int UnmountDrive(const char* mountPoint);
QMAPI_EXPORT int RemoveAllDrives(void);
QMAPI_EXPORT int SetSizes(const char* letter, uint64_t total, uint64_t free);
QMAPI_EXPORT int ShowNetworkActivityWindow(void);
QMAPI_EXPORT int SetServiceAutostart(int autostart);
QMAPI_EXPORT int GetServiceAutostart(int* autostart);
/* letter " " with enable 0 deletes every AutoMount record. */
QMAPI_EXPORT int SetDriveAutoMount(const char* letter, int enable);
QMAPI_EXPORT int SetDriveWriteProtected(const char* mountPoint, int protect);
QMAPI_EXPORT int SetDriveLabel(const char* mountPoint, const QMWCHAR* label);
QMAPI_EXPORT int SetStatisticsToGather(const char* letters, int flags);
QMAPI_EXPORT int SetStatisticsUpdateInterval(const char* letters, int interval, int flag, int extra);
/* *out receives an array of QMSTAT_DRIVE, released with FreeStatistics. */
QMAPI_EXPORT int ObtainStatistics(const char* letters, void** out);
QMAPI_EXPORT int FreeStatistics(void* block);
/* The mount points run together: letter drives as their letter, folder mount points as their path. */
QMAPI_EXPORT int GetDrivesList(unsigned cch, QMWCHAR* buffer);
QMAPI_EXPORT int GetDriveProperties(const char* letter, unsigned cch, QMWCHAR* param, int* automount);
QMAPI_EXPORT int GetAutomountedDrivesList(unsigned cchLetters, QMWCHAR* letters, unsigned cchParams,
                                          QMWCHAR* params);

#ifdef __cplusplus
} /* extern "C" */

/* The module whose folder holds the service program: any address inside that module (one of its
 * functions, say). A C++ function, not a C name; it does not take the library lock. */
typedef struct HINSTANCE__* HINSTANCE;
QMAPI_EXPORT void set_hinstance(HINSTANCE module);
#endif

/* The layouts every caller shares. */
#ifdef __cplusplus
#define QM_STATIC_ASSERT(e, m) static_assert(e, m)
#else
#define QM_STATIC_ASSERT(e, m) _Static_assert(e, m)
#endif
QM_STATIC_ASSERT(sizeof(MountDriveParams) == QM_MDP_SIZE_BASE, "MountDriveParams size");
QM_STATIC_ASSERT(offsetof(MountDriveParamsEx, Version) == QM_MDP_SIZE_BASE, "extension follows the base");
QM_STATIC_ASSERT(offsetof(MountDriveParamsEx, StorageServer) == QM_MDP_SIZE_EXT, "extension size");
QM_STATIC_ASSERT(offsetof(MountDriveParamsFtp, IsPassive) == QM_MDP_SIZE_EXT, "extension size");
QM_STATIC_ASSERT(sizeof(MountDriveParamsEx) == QM_MDP_SIZE_DAV, "MountDriveParamsEx size");
QM_STATIC_ASSERT(sizeof(MountDriveParamsFtp) == QM_MDP_SIZE_FTP, "MountDriveParamsFtp size");
QM_STATIC_ASSERT(sizeof(QMFTPCREDENTIALS) == QM_FTP_CREDENTIALS_SIZE, "QMFTPCREDENTIALS size");
QM_STATIC_ASSERT(sizeof(QMFTPRESTRICTIONS) == QM_FTP_RESTRICTIONS_SIZE, "QMFTPRESTRICTIONS size");
QM_STATIC_ASSERT(sizeof(QMWCHAR) == 2, "UTF-16 code units");
#if UINTPTR_MAX == 0xFFFFFFFFu
QM_STATIC_ASSERT(offsetof(MountDriveParams, ProxyPort) == 0x20, "32-bit layout");
QM_STATIC_ASSERT(offsetof(MountDriveParams, ProgressCallback) == 0x34, "32-bit layout");
QM_STATIC_ASSERT(offsetof(MountDriveParamsFtp, Restrictions) == 0x60, "32-bit layout");
#else
QM_STATIC_ASSERT(offsetof(MountDriveParams, ProxyPort) == 0x40, "64-bit layout");
QM_STATIC_ASSERT(offsetof(MountDriveParams, ProgressCallback) == 0x60, "64-bit layout");
QM_STATIC_ASSERT(offsetof(MountDriveParamsFtp, Restrictions) == 0xA0, "64-bit layout");
#endif
#undef QM_STATIC_ASSERT

#endif /* QUILLMAP_QMAPI_H */
