#pragma once

#include <QString>

// Every JSON key and protocol literal of the library, spelled once.
namespace Nearfield {
namespace Keys {

#define NF_KEY(name, text) inline const QString name = QStringLiteral(text);

// File information and records
NF_KEY(OwnerId, "ownerId")
NF_KEY(FileId, "fileId")
NF_KEY(FileMD5, "fileMD5")
NF_KEY(FilePath, "filePath")
NF_KEY(FileName, "fileName")
NF_KEY(FileLength, "fileLength")
NF_KEY(FileOffset, "fileOffset")
NF_KEY(CheckType, "checkType")
NF_KEY(FileInfo, "fileInfo")
NF_KEY(AssociateDatas, "associateDatas")
// The target of a download written beside it under a temporary name (in associateDatas).
NF_KEY(SavePath, "savePath")
// The name a download takes in its directory once complete; until then it is written under a
// partial name beside it (in associateDatas).
NF_KEY(FinalPath, "finalPath")
// The addresses of the peers a transfer was made with (in associateDatas): only they may
// continue it from its resume file.
NF_KEY(PeerAddresses, "peerAddresses")
NF_KEY(Data, "data")
NF_KEY(TaskId, "taskId")

// Acknowledgements and authentication
NF_KEY(Ver, "ver")
NF_KEY(Code, "code")
NF_KEY(Msg, "msg")
NF_KEY(Error, "error")
NF_KEY(EventData, "event_data")
NF_KEY(Header, "header")
NF_KEY(Token, "token")
NF_KEY(Expire, "expire")
NF_KEY(SecretKey, "secret_key")
NF_KEY(Timestamp, "timestamp")
NF_KEY(Type, "type")
NF_KEY(VerifyType, "verify_type")
NF_KEY(Result, "result")

// Registry and properties
NF_KEY(HandlerManager, "HandlerManager")
NF_KEY(ReceiveFileHandler, "ReceiveFileHandler")
NF_KEY(AuthHandler, "AuthHandler")
NF_KEY(PreTransmissionProgress, "PreTransmissionProgress")
NF_KEY(Send, "send")
NF_KEY(Receive, "receive")

// Settings map keys
NF_KEY(DataSendPerSecond, "DataSendPerSecond")
NF_KEY(ProgressNotifyPrecision, "ProgressNotifyPrecision")
NF_KEY(ResumeFileKey, "ResumeFileKey")

// Cloud settings, host services and the settings they answer from
NF_KEY(CloudGroupUserCenter, "usercenter")
NF_KEY(CloudGroupDevices, "devices")
NF_KEY(CloudTestEnvironment, "meridels_test_environment")
NF_KEY(TokenServiceUrl, "TokenServiceUrl")
NF_KEY(DeviceId, "DeviceId")
NF_KEY(TokenServiceKey, "merideldevice")
NF_KEY(PlexorPlugin, "plexor")
NF_KEY(CreateNetworkManager, "createNetworkManager")
// Discovery data items: AES-CBC key (32 bytes) and IV (16 bytes), shared by a deployment
NF_KEY(DiscoverDataKey, "DiscoverDataKey")
NF_KEY(DiscoverDataIv, "DiscoverDataIv")

// Wire protocol
NF_KEY(NearFieldProtocolName, "NearFieldProtocol")
// Authentication: settings and the token service's literals
NF_KEY(LocalAuthToken, "LocalAuthToken")
NF_KEY(LocalAuthSecretKey, "LocalAuthSecretKey")
NF_KEY(TokenServiceAccessId, "TokenServiceAccessId")
NF_KEY(TokenServiceSigningKey, "TokenServiceSigningKey")
NF_KEY(TokenServiceTestAccessId, "TokenServiceTestAccessId")
NF_KEY(TokenServiceTestSigningKey, "TokenServiceTestSigningKey")
NF_KEY(WrongToken, "wrong token")
NF_KEY(TokenPath, "/api/v1/near/token")
NF_KEY(SecretPath, "/api/v1/near/secret")
NF_KEY(DeviceIdParam, "device_id")
NF_KEY(AppId, "app_id")
NF_KEY(AppIdValue, "zef-office")
NF_KEY(ClientType, "zef-pc")

// Protocol handlers: messages of the acknowledgement that answers an unusable package
NF_KEY(UnknownL1Type, "Unknown L1 type")
NF_KEY(UnknownL2Type, "Unknown L2 type")

// Message tasks: the "msg" of a message acknowledgement
NF_KEY(SuccessMsg, "success")

#undef NF_KEY

} // namespace Keys
} // namespace Nearfield
