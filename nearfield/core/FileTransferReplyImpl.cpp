#include "nearfield/core/FileTransferReplyImpl_p.h"

namespace Nearfield {

void FileTransferReplyImpl::reset()
{
    m_fileInfo = NearFileInfo();
    m_fileResult = FileResultUnset;
    m_transferFileStatus = FileStatusUnset;
    m_transmissionTime = 0;
    MessageReplyImpl::reset();
}

} // namespace Nearfield
