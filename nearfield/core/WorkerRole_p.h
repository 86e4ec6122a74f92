#pragma once

namespace Nearfield {

// What a worker is taken for. A shared pool keeps a set of workers per role, so a slow disk
// never holds up the parsing or packing of other connections.
enum class WorkerRole {
    General,    // the manager's own work: resume-file reads
    Send,       // packing and enciphering a connection's frames
    Receive,    // unpacking and deciphering a connection's frames
    BlockWrite, // writing received file blocks
    BlockRead,  // reading file blocks to send
    Digest,     // digests of files to send, several files at once
};

constexpr int workerRoleCount = 6;

} // namespace Nearfield
