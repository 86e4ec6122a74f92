#pragma once

#include "nearfield/connection/AdaptDataPackage.h"
#include "nearfield/core/NearFileInfo.h"

namespace Nearfield {

// One block of a file; its body header adds owner id, file id and the block's offset.
class BlockAdaptDataPackage : public AdaptDataPackage
{
    Q_OBJECT
public:
    explicit BlockAdaptDataPackage(QObject *parent = nullptr);
    ~BlockAdaptDataPackage() override;

    void readExtraHeader(QDataStream &stream) override;
    void writeExtraHeader(char *out) const override;
    quint16 headerSize() const override;

    // Of a received block only ownerId, fileId and fileOffset are meaningful.
    NearFileInfo getFileInfo() const { return m_fileInfo; }
    void setFileInfo(const NearFileInfo &info) { m_fileInfo = info; }

private:
    NearFileInfo m_fileInfo;
};

} // namespace Nearfield
