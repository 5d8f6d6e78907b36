// A scripted platform for the native tests: it answers from what the test set up, fails any
// call on demand ("fail the Nth call of X with error E"), and records every call made.
//
// Named objects are real in-memory semaphores and mutexes so that threads can meet through them;
// every use of a handle after it was closed is counted, so a test can show that none happened.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace quarndex::testing {

class FakePlatform : public Platform {
  public:
    FakePlatform();
    ~FakePlatform() override;

    // ---- the record of calls --------------------------------------------------------------
    // Each call is one line: the Windows name of the operation, then its arguments, e.g.
    // "RegOpenKeyExA SOFTWARE\Ostrel\Apps\QX" or "CreateSemaphoreA 0 1000 Name".
    std::vector<std::string> calls() const;
    // The lines that start with the operation's name.
    std::vector<std::string> callsOf(const std::string& operation) const;
    void clearCalls();

    // Fails the nth call (counted from 1, from now on) of the named operation with the error.
    // Operation names are those in the record (RegOpenKeyExA, LoadLibraryA, CreateMutexA, ...).
    void failCall(const std::string& operation, int nth, uint32_t error);
    // Fails every call of the operation from now on.
    void failAlways(const std::string& operation, uint32_t error);

    // ---- registry: key path (as the plug-in names it) -> value name -> bytes ---------------
    std::map<std::string, std::map<std::string, std::string>> registry;

    // ---- libraries: path -> symbol name -> address -----------------------------------------
    std::map<std::string, std::map<std::string, void*>> libraries;
    int loadedModules() const;            // loads not yet freed
    std::function<void()> onFreeLibrary;  // runs inside FreeLibrary, before the module goes

    // ---- drives ----------------------------------------------------------------------------
    struct Drive {
        std::string root;  // "C:\"
        uint32_t type = driveType::kFixed;
        uint32_t openError = 0;   // non-zero: CreateFileA fails with it
        uint32_t flushError = 0;  // non-zero: FlushFileBuffers fails with it
    };
    std::vector<Drive> drives;
    bool driveListFails = false;        // GetLogicalDriveStringsA answers 0
    uint32_t driveListNeedsLength = 0;  // non-zero: answer this length and fill nothing

    // ---- host facts ------------------------------------------------------------------------
    std::string label = "Microsoft Windows Ver:";
    OsVersionInfo os;
    SystemInfo system;
    MemoryStatus memory;

    // ---- event log -------------------------------------------------------------------------
    struct ReportedEvent {
        std::u16string source;
        uint16_t type;
        uint16_t category;
        uint32_t eventId;
        std::u16string text;
    };
    std::vector<ReportedEvent> reportedEvents() const;
    int openEventSources() const;

    // ---- named objects ---------------------------------------------------------------------
    // Names held by "another process": creating one gives a handle and error 183.
    std::set<std::string> heldElsewhere;
    int openHandles() const;       // named-object and volume handles not yet closed
    int closedHandleUses() const;  // waits, releases or closes of a closed or unknown handle

    // Ends the calling thread inside the nth call (counted from 1, from now on) whose record
    // line is `line` ("ReleaseSemaphore Quarndex_Plugin_Wait_For_AEN_Semaphore", say), before the
    // call does anything, as ExitThread would: ThreadEnded is thrown for the test's thread to
    // catch, and every mutex the thread holds goes to its next waiter abandoned.
    struct ThreadEnded {};
    void endThreadAt(const std::string& line, int nth);
    // Ends the calling thread here, in the same way: a thread that is not the plug-in's, say, one
    // of another process that took a named mutex through its own handle.
    [[noreturn]] void endThisThread();

    // ---- Platform --------------------------------------------------------------------------
    int32_t regOpenKey(RegistryRoot root, const char* subKey, uint32_t access,
                       Handle* key) override;
    int32_t regQueryValue(Handle key, const char* valueName, uint8_t* data,
                          uint32_t* size) override;
    void regCloseKey(Handle key) override;
    Handle loadLibrary(const char* path) override;
    void* resolveSymbol(Handle module, const char* name) override;
    void freeLibrary(Handle module) override;
    Handle createSemaphore(int32_t initialCount, int32_t maximumCount, const char* name) override;
    Handle createMutex(const char* name) override;
    uint32_t lastError() override;
    WaitResult waitForObject(Handle object) override;
    void releaseSemaphore(Handle semaphore) override;
    void releaseMutex(Handle mutex) override;
    void closeHandle(Handle handle) override;
    uint32_t logicalDriveStrings(uint32_t bufferLength, char* buffer) override;
    uint32_t driveTypeOf(const char* root) override;
    Handle openVolume(const char* deviceName) override;
    bool flushVolume(Handle volume) override;
    std::string osLabel() override;
    OsVersionInfo osVersion() override;
    SystemInfo systemInfo() override;
    MemoryStatus memoryStatus() override;
    Handle registerEventSource(const char16_t* sourceName) override;
    bool reportEvent(Handle source, uint16_t type, uint16_t category, uint32_t eventId,
                     const char16_t* text) override;
    void deregisterEventSource(Handle source) override;

  private:
    struct NamedObject;
    struct HandleRecord;

    void record(std::string line);
    // Throws ThreadEnded when endThreadAt asked for this call.
    void endThreadIfAsked(const std::string& line);
    // Counts the call; true (with the last error set) when the test asked it to fail.
    bool injectedFailure(const std::string& operation);
    HandleRecord* liveHandle(Handle h, const char* kind);
    Handle newHandle(std::unique_ptr<HandleRecord> record);
    // The rest of CreateSemaphoreA and CreateMutexA: a handle to a fresh object, to the one this
    // process already has under the name, or to a stand-in for one held elsewhere (error 183).
    Handle openNamedObject(const char* name, bool isMutex, int32_t initialCount,
                           int32_t maximumCount);

    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::map<std::string, int> callCounts_;
    struct Failure {
        int nth;
        uint32_t error;
    };
    std::map<std::string, std::vector<Failure>> failures_;
    std::map<std::string, uint32_t> alwaysFailures_;
    std::map<std::string, int> endings_;  // line -> calls of it until the thread ends
    std::map<Handle, std::unique_ptr<HandleRecord>> handles_;
    std::map<std::string, std::shared_ptr<NamedObject>> namedObjects_;
    std::vector<ReportedEvent> reported_;
    int closedHandleUses_ = 0;
    int loadedModules_ = 0;
};

}  // namespace quarndex::testing
