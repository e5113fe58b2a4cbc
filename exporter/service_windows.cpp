// The service glue on Windows: the control dispatcher, the service's main and
// control handler, its status reports and its log file.
#include "exporter/service_windows.h"

#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cwchar>
#include <mutex>
#include <string>

namespace {

constexpr wchar_t default_service_name[] = L"status-query-exporter";
// A log this large at the service's start is kept as the one older log, and
// a new one begun.
constexpr unsigned long long log_roll_bytes = 10ULL << 20;

// The dispatcher hands the service's main no context of its own, so what the
// service's threads share is here.
struct service_state {
    const std::function<int(stop_hook&)>* run = nullptr;
    stop_hook hook;
    std::mutex reporting;
    SERVICE_STATUS_HANDLE handle = nullptr;
    SERVICE_STATUS status{};
    int exit_status = 1;
};
service_state service;

void report(DWORD state, int exit_status = 0) {
    const std::lock_guard<std::mutex> held(service.reporting);
    SERVICE_STATUS& status = service.status;
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted =
        state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    status.dwWin32ExitCode = exit_status == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
    status.dwServiceSpecificExitCode = static_cast<DWORD>(exit_status);
    const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
    status.dwCheckPoint = pending ? status.dwCheckPoint + 1 : 0;
    status.dwWaitHint = pending ? 10000 : 0;
    (void)SetServiceStatus(service.handle, &status);
}

DWORD WINAPI handle_control(DWORD control, DWORD, LPVOID, LPVOID) {
    switch (control) {
        case SERVICE_CONTROL_STOP:
        case SERVICE_CONTROL_SHUTDOWN:
            report(SERVICE_STOP_PENDING);
            service.hook.request();
            return NO_ERROR;
        case SERVICE_CONTROL_INTERROGATE:
            return NO_ERROR;
        default:
            return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

// %ProgramData%\status-query (C:\ProgramData\status-query), or the program's
// own folder without it. Read where Windows keeps it for every account, since
// the environment Wine gives its services names another folder.
std::wstring log_folder() {
    wchar_t path[MAX_PATH];
    DWORD size = sizeof path;
    // RRF_RT_REG_SZ expands the value's %SystemDrive%.
    if (RegGetValueW(HKEY_LOCAL_MACHINE,
                     L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList",
                     L"ProgramData", RRF_RT_REG_SZ, nullptr, path, &size) == ERROR_SUCCESS) {
        return std::wstring(path) + L"\\status-query";
    }
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    const std::wstring program(path, length < MAX_PATH ? length : 0);
    return program.substr(0, program.find_last_of(L'\\'));
}

// A service has no console: what the exporter writes on standard error, now
// or from code added later, goes to the log file instead, a line at a time,
// in CR LF lines. freopen cannot do it: a C runtime started without standard
// handles marks stderr as having no descriptor (Wine's msvcrt does, as the
// Visual C++ runtimes do since 2005), and freopen refuses such a stream. So
// the file becomes descriptor 2 and the stream is pointed at it.
void log_to_file() {
    const std::wstring folder = log_folder();
    (void)CreateDirectoryW(folder.c_str(), nullptr);
    const std::wstring log = folder + L"\\status-query-exporter.log";
    WIN32_FILE_ATTRIBUTE_DATA about{};
    if (GetFileAttributesExW(log.c_str(), GetFileExInfoStandard, &about) != 0 &&
        (static_cast<unsigned long long>(about.nFileSizeHigh) << 32 | about.nFileSizeLow) >
            log_roll_bytes) {
        (void)MoveFileExW(log.c_str(), (folder + L"\\status-query-exporter.old.log").c_str(),
                          MOVEFILE_REPLACE_EXISTING);
    }
    // Readers (Notepad, Get-Content -Wait) may open it while the service writes.
    const HANDLE file = CreateFileW(log.c_str(), FILE_APPEND_DATA,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return;
    }
    const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_APPEND | _O_TEXT);
    if (descriptor < 0) {
        CloseHandle(file);
        return;
    }
    const bool moved = _dup2(descriptor, 2) == 0;
    (void)_close(descriptor);
    if (!moved) {
        return;
    }
    (void)SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(2)));
    if (_fileno(stderr) != 2) {
        stderr->_file = 2;
        stderr->_flag = _IOWRT;
    }
    (void)std::setvbuf(stderr, nullptr, _IONBF, 0);
}

void WINAPI service_main(DWORD argc, LPWSTR* argv) {
    // The manager checks no name for a service alone in its process, but
    // passes the one it was created with.
    service.handle = RegisterServiceCtrlHandlerExW(argc > 0 ? argv[0] : default_service_name,
                                                   handle_control, nullptr);
    if (service.handle == nullptr) {
        return;
    }
    report(SERVICE_START_PENDING);
    log_to_file();
    service.hook.on_serving = [] { report(SERVICE_RUNNING); };
    service.exit_status = (*service.run)(service.hook);
    // The last word: the manager may end the process once it has it.
    report(SERVICE_STOPPED, service.exit_status);
}

}  // namespace

// By the parent, services.exe, as .NET's and Go's service helpers tell. A
// run from a console, a script or the task scheduler has another parent.
bool started_by_service_manager() {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return false;
    }
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    const DWORD self = GetCurrentProcessId();
    DWORD parent = 0;
    for (BOOL more = Process32FirstW(snapshot, &entry); more && parent == 0;
         more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == self) {
            parent = entry.th32ParentProcessID;
        }
    }
    bool by_manager = false;
    for (BOOL more = Process32FirstW(snapshot, &entry); more && parent != 0;
         more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == parent) {
            by_manager = _wcsicmp(entry.szExeFile, L"services.exe") == 0;
            break;
        }
    }
    CloseHandle(snapshot);
    return by_manager;
}

int run_as_windows_service(const std::function<int(stop_hook&)>& run) {
    service.run = &run;
    SERVICE_TABLE_ENTRYW services[] = {
        {const_cast<LPWSTR>(default_service_name), service_main},
        {nullptr, nullptr},
    };
    // Returns when the service has stopped.
    if (StartServiceCtrlDispatcherW(services) == 0) {
        return 1;
    }
    return service.exit_status;
}
