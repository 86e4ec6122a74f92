#include "nearfield/connection/BlockAdaptDataPackage.h"

#include <QDataStream>

namespace Nearfield {

BlockAdaptDataPackage::BlockAdaptDataPackage(QObject *parent)
    : AdaptDataPackage(parent)
{
}

BlockAdaptDataPackage::~BlockAdaptDataPackage() = default;

void BlockAdaptDataPackage::readExtraHeader(QDataStream &stream)
{
    qint64 ownerId = 0;
    qint64 fileId = 0;
    qint64 offset = 0;
    stream >> ownerId >> fileId >> offset;
    m_fileInfo.ownerId = QString::number(ownerId);
    m_fileInfo.fileId = QString::number(fileId);
    m_fileInfo.fileOffset = offset;
}

void BlockAdaptDataPackage::writeExtraHeader(QDataStream &stream) const
{
    stream << toInt64(m_fileInfo.ownerId) << toInt64(m_fileInfo.fileId) << qint64(m_fileInfo.fileOffset);
}

quint16 BlockAdaptDataPackage::headerSize() const
{
    return BlockBodyHeaderSize;
}

} // namespace Nearfield
