#pragma once
// The seam's SFTP side: an sftp::Session with the host key trust in the seam's words.
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sftp/Session.h"
#include "transfer/Session.h"

namespace transfer {

class SftpSession final : public Session {
  public:
    SftpSession();
    ~SftpSession() override;

    void SetWaitHook(std::function<bool()> hook) override;
    void SetProgressHandler(ProgressHandler handler) override { progress_ = std::move(handler); }
    const ProgressHandler& GetProgressHandler() const noexcept override { return progress_; }
    void SetYieldHook(std::function<void()> hook) override { yield_ = std::move(hook); }

    bool OpenConnection(const SessionConfig& config) override;
    const Trust& TrustOutcome() const override { return trust_; }
    std::vector<TrustChange> Learnt() const override;
    std::vector<std::string> TrustLines(bool loggedIn, bool learn) const override;
    bool LoginRefused() const override { return loginRefused_; }
    void CloseConnection() override;
    bool IsConnected() const override;
    bool CheckConnection() override;
    std::string GetLastErrorMessage() const override { return lastError_; }
    std::string LastServerReply() const override { return {}; }

    bool EnterFolder(const std::string& directory) override;
    bool SetFolder(const std::string& directory) override;
    bool FolderMissing(const std::string& directory) override;

    Delivery DeliverFile(const std::string& localPath, const std::string& remoteName) override;
    void ExpectPartial(const std::string& remoteName, int64_t localSize,
                       int64_t localModifiedNs) override;
    int64_t LastResumeOffset() const override;
    void DiscardPartial(const std::string& remoteName) override;
    // The progress counts only what the server acknowledged.
    int64_t UnacknowledgedBytes() const override { return 0; }

    bool UploadFile(const std::string& localPath, const std::string& remoteName) override;
    int64_t FileSize(const std::string& remoteName) override;
    bool DeleteFile(const std::string& remoteName) override;
    bool List(const std::string& filter, std::vector<Entry>& entries) override;

  private:
    // RESULT as the last error (the password hidden); true when it succeeded.
    bool Report(const sftp::Result& result, const std::string& operation);
    void SetError(const std::string& text);
    // RESULT in the FTP client's words (ftp::ErrorMessage) where SFTP fails alike; DOING:
    // what was under way ("sending a.wav"; empty for the login).
    std::string Words(const sftp::Result& result, const std::string& doing) const;
    // The last delivery's failure as the FTP client words its own: "Connection to H:P lost
    // while sending NAME (x of y MB sent)", "Server H:P refused sending NAME: WHY".
    std::string DeliveryWords(const std::string& remote) const;
    // Deletes the partial files of pairs given up while the connection was down.
    void DiscardPending();

    std::unique_ptr<sftp::Session> session_;
    sftp::OpenOptions options_;  // of the last open, for the one reopen of CheckConnection
    std::string folder_;         // entered last, entered again after a reopen
    Trust trust_;
    std::string lastError_;
    bool loginRefused_ = false;
    bool opened_ = false;
    std::set<std::string> discard_;  // partial files still to delete
    ProgressHandler progress_;
    std::function<void()> yield_;
};

}  // namespace transfer
