#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/model/Result.hpp"

namespace orlinth {

class CertificateAuthority;

// Keeps a running proxy on the current root certificate. When the root is
// replaced or removed by another process (orlinthctl cert, the app), the
// authority's issued leaves are dropped (from memory when it was removed, as
// the remover deletes the files; with `clearGeneratedCertificates` when it
// was replaced), so the next intercepted connection gets a leaf of the root
// that is there now.
//
// It watches the certificate folder and its parent with inotify (the folder
// itself is removed and created again with the root) on a thread of its own;
// `check` does the same on demand, for example on the configuration-changed
// signal. A change is a different root certificate or its removal, compared by
// the DER encoding; leaves issued meanwhile do not count. A root appearing where
// there was none drops no leaf (none can have been issued without a root; the
// authority never makes one while issuing) but forgets the hosts whose
// issuance failed meanwhile, so that they are intercepted again at once.
class RootCertificateMonitor {
public:
    // Called after the leaves were dropped for a new root, on the thread that
    // noticed it, with the error text when dropping them failed.
    using ChangeHandler = std::function<void(const std::string& error)>;

    // Remembers the root there is now. The parent of the certificate folder
    // is created (user-only) when missing, so that it can be watched.
    static Result<std::unique_ptr<RootCertificateMonitor>, std::string> start(CertificateAuthority& authority,
                                                                              ChangeHandler changed = {});

    // Stops the thread; no handler call runs or starts afterwards.
    ~RootCertificateMonitor();
    RootCertificateMonitor(const RootCertificateMonitor&) = delete;
    RootCertificateMonitor& operator=(const RootCertificateMonitor&) = delete;

    // Compares the root on disk with the remembered one and drops the leaves
    // when the remembered root was replaced or removed. True when it dropped
    // them. Thread-safe.
    bool check();

private:
    RootCertificateMonitor(CertificateAuthority& authority, ChangeHandler changed);
    void run();
    void watchFolder();

    CertificateAuthority& authority_;
    ChangeHandler changed_;
    std::mutex lock_;  // serialises checks
    std::string rootDER_;
    int inotify_ = -1;
    int stopEvent_ = -1;
    int parentWatch_ = -1;
    int folderWatch_ = -1;
    std::thread thread_;
};

}  // namespace orlinth
