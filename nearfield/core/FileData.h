#pragma once

#include <nearfield/nearfield_export.h>

#include <QString>

#include <json/value.h>

#include <memory>

namespace Nearfield {

class FileDataImpl;
class NearFieldManager;

// A file to send. Copies share one implementation. The implementation comes from the
// library's pools: a FileData made after the manager's unInit has none, reads as empty and
// ignores its setters.
class NEARFIELD_EXPORT FileData
{
public:
    FileData();
    FileData(const FileData &other);
    FileData &operator=(const FileData &other);
    ~FileData();

    // Blocks enciphered with the connection's key (the default), or sent plain.
    bool getEncrypt() const;
    void setEncrypt(bool encrypt);
    // Package time-out in milliseconds; 0 turns tracking off.
    int getTimeout() const;
    void setTimeout(int timeoutMs);
    QString getEventData() const;
    void setEventData(const QString &eventData);
    Json::Value getHeader() const;
    void setHeader(const Json::Value &header);
    // The transfer's owner id: names it for pause, resume, cancel and recover. A new send
    // draws its own; its first report carries it.
    QString getOwnerId() const;
    void setOwnerId(const QString &ownerId);
    // The file to send (an absolute path to a regular file).
    QString getFilePath() const;
    void setFilePath(const QString &filePath);
    // Marks the data as the sending side's; sendFile marks it itself.
    void setIsSender(bool isSender);

protected:
    std::shared_ptr<FileDataImpl> getfileDataImpl() const;

private:
    friend class NearFieldManager;
    std::shared_ptr<FileDataImpl> m_impl;
};

} // namespace Nearfield
