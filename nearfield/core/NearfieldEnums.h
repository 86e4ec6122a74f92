#pragma once

#include <QMetaType>

// Codes that reach the host in reply values and travel between devices in acknowledgements.
// Their numbers are part of the interface: never renumber.

enum AckRespondCode {
    AckSuccess = 0,
    AckFileError = 1001,           // result 8
    AckConfigParseError = 1007,    // result 3
    AckCode1008 = 1008,            // result 25: no download place free now, ask again later
    AckBlockWriteError = 1009,     // result 10
    AckCode1010 = 1010,            // result 20
    AckUnknownPackageType = 1011,
    // A received copy whose digest does not match, or a source that changed while it was
    // sent (result 15); one that became shorter (result 26). A peer without them reads -1.
    AckFileMismatch = 1015,
    AckShortRead = 1026,
    AckGenericError = 1998,
};

namespace Nearfield {

enum ConnectSocketState {
    SocketUnconnected = 0,
    SocketHostLookup = 1,
    SocketConnecting = 2,
    SocketConnected = 3,
    SocketPingSent = 4,
    SocketPongReceived = 5,
    SocketBound = 6,
    SocketListening = 7,
    SocketClosing = 8,
    SocketFailed = 9,
};

// 1 to 23 are the socket layer's QAbstractSocket::SocketError values raised by one.
enum ConnectSocketError {
    SocketErrorUnset = -1,
    SocketNoError = 0,
    SocketConnectionRefused = 1,
    SocketRemoteHostClosed = 2,
    SocketHostNotFound = 3,
    SocketAccessError = 4,
    SocketResourceError = 5,
    SocketTimeout = 6,
    SocketDatagramTooLarge = 7,
    SocketNetworkError = 8,
    SocketAddressInUse = 9,
    SocketTemporaryError = 23,
    SocketTokenUpdateFailed = 24,
};

enum TransferMessageResult {
    MessageNoImpl = -1,
    MessageWritten = 0,
    MessageReceived = 1,
    MessageAcknowledged = 2,
    MessageNoChannel = 3,
    MessageNotWritten = 4,
};

enum TransferFileStatus {
    FileStatusUnset = -1,
    FileRecoveryStarted = 0,
    FileMd5Running = 1,
    FileRequestBuilt = 2,
    FileRequestSent = 3,
    FileRecoveryRequestSent = 4,
    FilePauseSent = 5,
    FileResumeSent = 6,
    FileProgress = 7,
    FileFinished = 8,
    FileCancelSent = 9,
    FileFailed = 10,
    FileTransferring = 11,
    FilePauseRequested = 12,
    FileResumeRequested = 13,
    FileContinueRequestBuilt = 14,
    FileCancelRequested = 15,
};

enum TransferFileResult {
    FileResultUnset = -1,
    FileSuccess = 0,
    FileNotSent = 1,
    FileConfigDecryptFailed = 2,
    FileConfigParseFailed = 3,
    FileCancelled = 4,
    FileNoChannel = 6,
    FileMissing = 8,
    FileWriteFailed = 10,
    FileSeekFailed = 11,
    FileBlockOutside = 12,
    FilePeerInfoUnreadable = 13,
    FileMismatch = 15,
    FileComponentMissing = 18,
    FileConfigUnreadable = 19,
    FileResult20 = 20,
    FileCancelledByPeer = 21,
    FileUnknownAck = 22,
    FileContinueRefused = 23,
    FileTaskQuit = 24,
    // The receiver had no download place free; the sender waits and asks again.
    FilePeerBusy = 25,
    FileShortRead = 26,
};

} // namespace Nearfield

Q_DECLARE_METATYPE(AckRespondCode)
Q_DECLARE_METATYPE(Nearfield::TransferFileResult)
Q_DECLARE_METATYPE(Nearfield::TransferFileStatus)
