#pragma once
// The seam's FTP side: an ftp::Client, passive and binary.
#include <memory>
#include <string>
#include <vector>

#include "transfer/Session.h"

namespace transfer {

class FtpSession final : public Session {
  public:
    FtpSession();
    ~FtpSession() override;

    void SetWaitHook(std::function<bool()> hook) override;
    void SetProgressHandler(ProgressHandler handler) override;
    const ProgressHandler& GetProgressHandler() const noexcept override;
    void SetYieldHook(std::function<void()> hook) override;

    bool OpenConnection(const SessionConfig& config) override;
    const Trust& TrustOutcome() const override;
    std::vector<TrustChange> Learnt() const override;
    std::vector<std::string> TrustLines(bool loggedIn, bool learn) const override;
    bool LoginRefused() const override;
    void CloseConnection() override;
    bool IsConnected() const override;
    bool CheckConnection() override;
    std::string GetLastErrorMessage() const override;
    std::string LastServerReply() const override;

    bool EnterFolder(const std::string& directory) override;
    bool SetFolder(const std::string& directory) override;
    bool FolderMissing(const std::string& directory) override;

    Delivery DeliverFile(const std::string& localPath, const std::string& remoteName) override;
    void ExpectPartial(const std::string& remoteName, int64_t localSize,
                       int64_t localModifiedNs) override;
    int64_t LastResumeOffset() const override;
    void DiscardPartial(const std::string& remoteName) override;
    int64_t UnacknowledgedBytes() const override;

    bool UploadFile(const std::string& localPath, const std::string& remoteName) override;
    int64_t FileSize(const std::string& remoteName) override;
    bool DeleteFile(const std::string& remoteName) override;
    bool List(const std::string& filter, std::vector<Entry>& entries) override;

    ftp::Client* FtpClient() override { return client_.get(); }

  private:
    std::unique_ptr<ftp::Client> client_;
    Trust trust_;
    std::string tlsMode_, server_;  // of the last open
    bool opened_ = false;
};

}  // namespace transfer
