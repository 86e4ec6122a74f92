#pragma once

#include <QtGlobal>

// The numbers the wire and the transfer share, in one place: sizes, windows, caps and deadlines.
// Those that depend on each other are tied by static_asserts here and where the frame layout is
// known (NearfieldProtocol.h). The classes name these; a bound that is a runtime setting takes
// its default from here (NearfieldManagerImpl::Limits), and its seam stays in its class.
namespace Nearfield {

namespace Sizes {

// The payload of one file block as a sender cuts it and a receiver expects it.
constexpr qint64 FileBlockBytes = 512000;

// The partial digest (check type 1) is the MD5 of the first and last PartialDigestPartBytes
// of a file larger than PartialDigestWholeFileBytes, of the whole file otherwise. Peers and
// resume records compute the same digest, so it is fixed: it must never follow the block size.
constexpr qint64 PartialDigestPartBytes = 512000;
constexpr qint64 PartialDigestWholeFileBytes = 2 * PartialDigestPartBytes;

// One read of the block reader fills a whole block: a smaller buffer makes every full block a
// short read.
constexpr qint64 BlockReadBufferBytes = FileBlockBytes;
// The receiver keeps payload buffers of one block each.
constexpr qint64 ReceivedBlockBufferBytes = FileBlockBytes;
// A whole frame has to fit into the receive buffer before it can be cut out.
constexpr qint64 ReceiveBufferBytes = 1048576;
// The send queue keeps frame buffers of this size: a block's frame fits with room to spare.
constexpr qint64 SendFrameBufferBytes = 512 * 1024 + 4096;
// A package whose body is at most this large is packed on the main thread when nothing else of
// its connection is in flight: packing it costs less than the two thread hand-offs it saves.
constexpr qint64 InlinePackBodyBytes = 64 * 1024;
// Received bytes are cut on the main thread, where they were read, when the buffer holds at most
// this much and no pass of the parse thread is queued or running: such a package's body and its
// headers (with room for cipher padding). A block's frame only becomes whole past it, so blocks
// are always cut on the parse thread.
constexpr qint64 InlineParseBytes = InlinePackBodyBytes + 1024;
// A file request's ids, digest, name and event data together, as its resume record would store
// them; a request past it is refused before anything is kept of it.
constexpr qint64 RequestStringsBytes = 4096;
// The whole-file digest reads this much at a time.
constexpr qint64 DigestReadBufferBytes = 5120000;
// Every package queued on a connection counts against this, answers and the host's own alike;
// over it the peer is not read and the host's packages wait.
constexpr qint64 SendQueueCapBytes = 4 * 1024 * 1024;
// Sender: bytes of files read whole at their digest and not yet sent, on one connection; past
// it a file's block is read again when it goes, as a larger file's are.
constexpr qint64 ReadAheadBytes = 4 * FileBlockBytes;
// Sender: bytes a continue of a running send may go back without counting against the
// connection's continues: the blocks in flight or read ahead when the peer paused.
constexpr qint64 UncountedRewindBytes = 8 * FileBlockBytes;

static_assert(PartialDigestPartBytes == 512000, "the partial digest is part of the wire and the resume records");
static_assert(BlockReadBufferBytes >= FileBlockBytes, "a block read must take a whole block");
static_assert(ReceivedBlockBufferBytes >= FileBlockBytes, "a kept buffer must take a whole block");
static_assert(ReceiveBufferBytes > FileBlockBytes, "a block's frame must fit the receive buffer");
static_assert(InlineParseBytes < FileBlockBytes, "a block is never cut on the main thread");
static_assert(SendQueueCapBytes > FileBlockBytes, "a block's package must fit the send queue");
static_assert(UncountedRewindBytes >= ReadAheadBytes, "a rewind over what was read ahead is never counted");

} // namespace Sizes

namespace Counts {

// Where reading resumes once a backlog that went past its high mark drains: half of it, so
// that the reader does not flap at the mark.
constexpr int backlogLowMark(int highMark)
{
    return highMark / 2;
}

// Sender: blocks of one file in flight, enough to keep a loopback link busy while a block's
// acknowledgement crosses the threads of both processes. A 1 GiB file, medians of three
// alternated runs on a shared machine: 0.72 of a raw TCP copy at 2, 0.91 at 3, 1.17 at 4
// (0.73, 0.87, 0.86 enciphered); every further block in flight stays in the receiver's memory
// until it is written, 7.5, 9.1 and 9.5 MiB above idle.
constexpr int SenderFileWindow = 4;
// Sender: blocks in flight on one connection, summed over its files, about 4 MB before the
// receiver. 64 files of 4 MiB at once on a busy machine took 450 to 600 ms at 8 against 550 to
// 620 at 2, 630 to 760 at 4 and 540 to 610 at 16, with the receiver 13 MiB above idle at 8, 10
// at 2 and 21 to 23 at 16.
constexpr int SenderConnectionWindow = 8;
// Sender: files of one connection open at once, from their digest until they end; the others
// wait their turn without a file handle or a digest. Half the receiver's share for one address
// leaves room for its downloads still closing and for another connection from this host; 16 at
// once keep the link busy with small files.
constexpr int SenderOpenFilesPerConnection = 16;

// Receiver: downloads registered at once on one connection, in all, and of the connections
// from one peer address, each with an open file; past them a request is answered busy.
constexpr int DownloadsPerConnection = 128;
constexpr int OpenDownloadsTotal = 256;
constexpr int OpenDownloadsPerAddress = 32;
// Receiver: blocks waiting for the disk on one connection; past the high mark the connection
// is not read until the writer is down to the low mark. A block is never refused for it.
constexpr int DiskBacklogHighBlocks = 64;
constexpr int DiskBacklogLowBlocks = backlogLowMark(DiskBacklogHighBlocks);
// Receiver: blocks a connection's writer has handed to its digest workers and that are not
// hashed yet; past them the writer waits. A block is never refused for it.
constexpr int DigestPendingBlocks = 8;
// Both sides: digest workers a connection's downloads, or the files sent, spread their digests
// over. Each hashes at memory speed (about 850 MB/s): more take cores from the other workers.
constexpr int DigestWorkersMax = 4;
// Receiver: a block is acknowledged before it is written only while at most this many wait
// for the disk, of its download or of the connection, so the sender's window keeps the backlog
// far below its high mark.
constexpr int EarlyAckMaxWaitingBlocks = 3;
// Receiver: packages cut but not yet handled on the main thread; past the high mark the cutting
// waits, so a flood of small frames cannot become tens of thousands of queued packages.
constexpr int UnhandledPackagesHigh = 64;
constexpr int UnhandledPackagesLow = backlogLowMark(UnhandledPackagesHigh);
// Receiver: a download no block reaches for this many block deadlines of running time fails,
// however busy the connection keeps us: a flood of other input cannot hold its place.
constexpr int DeadlinesWhileBusy = 6;
// Receiver: disjoint written ranges of one download; a peer scattering tiny blocks would
// otherwise grow them.
constexpr int WrittenRangesPerDownload = 256;
// Receiver: downloads a peer address let go before any block reached them (a resume record and
// an empty file each, kept for a continue), and those followed on all peers.
constexpr int UnwrittenDownloadsPerPeer = 32;
constexpr int UnwrittenDownloadsTotal = 1024;
// Continues of one record a connection may run, one after the other; a genuine interruption
// comes back on a new connection, which starts afresh.
constexpr int ContinuesPerConnection = 3;

// Accepted connections that have not shown a token yet, per source address and in all.
constexpr int UnadmittedPerAddress = 8;
constexpr int UnadmittedTotal = 128;
// Accepted connections in all, admitted or not: each holds a receive buffer and its share of
// the workers.
constexpr int AdmittedPerAddress = 64;
constexpr int AdmittedTotal = 512;
// Accepted connections waiting, unread, for an unadmitted place; past these they are closed.
constexpr int WaitingPerAddress = 64;
constexpr int WaitingTotal = 256;
// Token service checks one source address may cause per check window: each carries the host's
// session, so guesses must not turn into requests.
constexpr int TokenChecksPerAddress = 6;
// Acknowledgements for ids with no task before the connection is closed: ids are predictable,
// and a flood of guesses must cost the peer its connection.
constexpr int UnknownAcksPerConnection = 32;
// Answers that may wait for a key before the connection is admitted; later ones are dropped.
constexpr int RepliesBeforeAdmission = 4;
// Tasks of one connection kept aside at once under an id still in use; a peer reusing one id
// for more is not kept (ids it chooses itself, so it only loses its own requests).
constexpr int WaitingTasksPerConnection = 16;
// Refused token checks on one connection before it is closed: a conforming peer retries once
// after a refusal.
constexpr int RefusedChecksPerConnection = 2;
// Receiver: cancelled downloads remembered so that their late blocks are dropped; older ones
// are answered as unknown, which is no worse.
constexpr int RememberedCancels = 64;
// Resume-record removals remembered for another try; past it the oldest chance is lost, never
// the process's memory.
constexpr int PendingRemovalPaths = 1024;
// JSON documents nested deeper than this are refused before parsing; no body of the protocol
// comes near it, and it bounds the recursion of the parser and of every reader.
constexpr int JsonDepth = 1000;

static_assert(SenderFileWindow <= SenderConnectionWindow, "one file's window lies within the connection's");
static_assert(SenderConnectionWindow + EarlyAckMaxWaitingBlocks < DiskBacklogHighBlocks,
              "a conforming sender never reaches the receiver's disk backlog");
static_assert(EarlyAckMaxWaitingBlocks < DiskBacklogLowBlocks, "early acknowledgements stop before the backlog");
static_assert(DiskBacklogLowBlocks < DiskBacklogHighBlocks, "reading resumes below where it stopped");
static_assert(UnhandledPackagesLow < UnhandledPackagesHigh, "cutting resumes below where it stopped");
static_assert(SenderOpenFilesPerConnection < OpenDownloadsPerAddress,
              "a conforming sender stays within the receiver's share for its address");
static_assert(OpenDownloadsPerAddress <= DownloadsPerConnection && DownloadsPerConnection <= OpenDownloadsTotal,
              "an address's share lies within a connection's, a connection's within the process's");
static_assert(UnwrittenDownloadsPerPeer <= UnwrittenDownloadsTotal, "one peer's share lies within the total");
static_assert(UnadmittedPerAddress <= UnadmittedTotal && UnadmittedTotal <= AdmittedTotal,
              "unadmitted places lie within the accepted ones");
static_assert(AdmittedPerAddress <= AdmittedTotal, "an address's share lies within the total");
static_assert(WaitingPerAddress <= WaitingTotal, "an address's share lies within the total");

} // namespace Counts

namespace Deadlines {

// An accepted connection not admitted by then, a frame not whole this long after its first
// bytes and a send queue over its cap for this long each end the connection.
constexpr int WatchdogMs = 30000;
// A refused peer's connection stays open this long for the refusal to be written.
constexpr int RefusalLingerMs = 250;
// The window of the token check allowance per source address.
constexpr int TokenCheckWindowMs = 60000;
// An admitted connection that sends no package (pings count) for this long is closed.
constexpr int IdleConnectionMs = 180000;
// With every accepted place taken, an address's connection silent this long may be closed for a
// newcomer from an address holding fewer.
constexpr int MinIdleForEvictionMs = 30000;
// A pause, resume or cancel the peer has not answered by then ends: a peer with no such file
// never answers.
constexpr int OperateAnswerMs = 30000;
// A continue request (of a download, or of a recovering send) unanswered by then ends; the
// partial file and the records stay for another try.
constexpr int ContinueAnswerMs = 30000;
// Sender: a block unacknowledged this long after it was handed over fails its file and frees
// its place, or a peer dropping blocks unanswered would hold the window for ever.
constexpr int BlockAckMs = 60000;
// Sender: a peer that answered busy is asked again after the first, doubling up to the most.
constexpr int FirstBusyRetryMs = 1000;
constexpr int MostBusyRetryMs = 8000;
// Receiver: a running download no block reaches for this long fails; the time counts only
// while nothing of the connection waits to be read or handled.
constexpr int DownloadBlockGapMs = 10000;
// Receiver: a download its sender paused gives back its place after the first and fails after
// the second, so a peer cannot hold places, open files and free space with pauses.
constexpr int SenderPauseParkMs = 30000;
constexpr int SenderPauseFailMs = 10 * 60 * 1000;
// Receiver: a download never written keeps its record and empty file this long once abandoned.
constexpr qint64 UnwrittenDownloadLifetimeMs = 24 * 60 * 60 * 1000;
// Receiver: a read held back by a full receive buffer looks again this often.
constexpr int ReadRetryMs = 200;
// Sender: a block's package not written to the socket by then counts as not written, so the
// block frees its place and fails its file.
constexpr int BlockPackageMs = 30000;
// Resume-record jobs wait for their worker's next task at most this long before it is woken
// for them alone.
constexpr int RecordBatchDelayMs = 5;

static_assert(FirstBusyRetryMs <= MostBusyRetryMs, "the busy retry only grows");
static_assert(SenderPauseParkMs < SenderPauseFailMs, "a paused download parks before it fails");
static_assert(MinIdleForEvictionMs < IdleConnectionMs, "an evicted connection is one that would not yet be closed");

} // namespace Deadlines

} // namespace Nearfield
