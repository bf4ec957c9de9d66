#pragma once
// The channel table loaded from "channel_definition.xml" (or the old "iptvepg.txt", converted
// on sight): one channel record per channel with its source records, and the ingest state
// (ring buffer and indices) that the channel's data thread keeps in the same record.

#include "core/locks.h"
#include "media/ts_timing.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

struct InputHealth;

constexpr std::size_t kChannelNameSize    = 30;
constexpr std::size_t kChannelSrcSize     = 256;
constexpr std::size_t kChannelImgSize     = 256;
constexpr std::size_t kRecFolderSize      = 258;
constexpr std::size_t kSourcePathSize     = kPlaylistPathSize;   // 260
constexpr std::size_t kSourceHostSize     = 528;
constexpr std::size_t kCredentialsSize    = 132;
constexpr int         kMaxDvbStreams      = 10;
constexpr int         kMaxChannels        = 65535;   // the channel count is 16 bits wide
constexpr int         kMaxBackupSources   = 4;

enum SourceKind : int32_t {
    kSourceBadFolder   = -1,
    kSourceFile        = 0,
    kSourceRtpGroup    = 1,
    kSourceRtpPort     = 2,
    kSourceRtsp        = 3,
    kSourceHttp        = 5,
    kSourceUdpGroup    = 8,
    kSourceUdpPort     = 9,
    kSourceDvbGroup    = 10,
    kSourceDvbPort     = 11,
    kSourceMp4File     = 12,
    kSourceRtspTs      = 18,
    kSourceRtmp        = 19,
};

struct DvbStream {
    uint8_t  type;
    uint16_t pid;
};

// One per stream channel, one per file of a directory channel. The file fields are those of
// a playlist entry so that a directory channel's sources are its playlist.
struct SourceRecord {
    PlaylistEntry     file{};                     // path, bitrate (chunk size), size, duration
    int64_t           send_interval_us = 0;       // time to send 1316 bytes at the bitrate
    int32_t           kind = 0;
    char              host[kSourceHostSize] = "";
    int32_t           port = 0;
    char              credentials[kCredentialsSize] = "";
    int32_t           dvb_parent = 0;
    int32_t           dvb_sub = 0;
    std::atomic<int>  socket{0};                  // the input socket; -1 when it could not be opened
    // Program data of a DVB multiplex, filled by the table parser.
    std::atomic<uint16_t> program_number{0};
    std::atomic<uint16_t> pmt_pid{0};
    std::atomic<uint16_t> pcr_pid{0};
    std::atomic<uint16_t> video_pid{0};
    std::atomic<int32_t>  source_type{0};
    DvbStream             streams[kMaxDvbStreams]{};
    std::atomic<int32_t>  stream_count{0};        // published after streams[] are written

    char* path() { return file.path; }
    const char* path() const { return file.path; }
};

constexpr int kRingSlots    = 1000;
constexpr int kRingSlotSize = 2048;

struct RealBufferSlot {
    std::atomic<int32_t> length{0};               // valid bytes; 0 for a slot never written
    // Bit k: the slot's packet k (after an RTP header) carries a PCR. Written with the slot,
    // before its length, so that the readers that pace by PCR need not look at every packet.
    uint16_t             pcr_packets = 0;
    uint8_t              data[kRingSlotSize];
};

// The live ring of one channel. One writer; readers copy slots out without locks (except the
// DVB table parser, which shares buffer_lock with the DVB writer).
struct RealBuffer {
    RealBufferSlot       slots[kRingSlots];
    int32_t              channel_index = 0;
    CriticalSection      buffer_lock;
    // Set when the writer of this ring has ended for good (its data thread stopped for a
    // refresh or a shutdown): readers still holding it end instead of waiting for ever, and
    // never mistake the next ring's indices for this one's.
    std::atomic<int32_t> retired{0};
};

struct ChannelRecord {
    char                      name[kChannelNameSize] = "";
    char                      src[kChannelSrcSize] = "";
    char                      img[kChannelImgSize] = "";
    char                      rec_folder[kRecFolderSize] = "";
    int32_t                   program_count = 0;  // 0: unusable
    std::vector<std::unique_ptr<SourceRecord>> sources;
    uint64_t                  total_duration = 0; // seconds, directory channels
    int32_t                   active_players = 0; // guarded by lock
    CriticalSection           lock;

    // Ingest state. The buffer is shared: a reader keeps the one it took alive after the data
    // thread has moved on, so it never touches a released ring.
    std::atomic<int32_t>      input_index{0};
    std::atomic<int32_t>      time_index{0};
    // Every slot the writer has committed, from the start: tells a reader that copies slots
    // whether the writer went a lap or more past it meanwhile.
    std::atomic<uint64_t>     slots_written{0};
    std::atomic<int32_t>      has_input{0};
    std::atomic<int64_t>      input_bytes{0};
    std::atomic<int64_t>      timeshift_bytes{0};
    std::atomic<int32_t>      reader_active{0};
    // Pull sources: set from the loss of a connection until the next one is made; readers of
    // an HTTP or RTSP channel that see it wait, then join again at reconnect_index, the slot
    // where the data of the new connection begins (written before the flag is cleared).
    std::atomic<int32_t>      http_reconnect{0};
    std::atomic<int32_t>      rtsp_reconnect{0};
    std::atomic<int32_t>      rtmp_reconnect{0};
    std::atomic<int32_t>      reconnect_index{0};
    std::atomic<int32_t>      ring_waiters{0};   // readers asleep until the next write
    // Ring readers of this channel that exist now, each RingReader once from its construction
    // to its end; an on-demand pull connects while there is one (ingest/on_demand.h).
    std::atomic<int32_t>      demand{0};
    // The live sender of this channel's viewers polls this event; the writer signals it on a
    // commit while commit_wanted is set (the sender clears the flag once woken).
    std::atomic<int>          commit_event{-1};
    std::atomic<bool>         commit_wanted{false};
    std::atomic<uint32_t>     refusals_logged{0}; // outputs that have said they do not serve it

    // Further sources, taken in turn while the ones before them have no signal (backup="...",
    // blank-separated in the file), the second RTP path of a merged channel (merge="...") and
    // whether a pull connects only while someone needs it (ondemand="1").
    std::vector<std::string>  backups;
    std::string               merge;
    bool                      on_demand = false;
    // Which source feeds the ring now (0 the first, k the k-th backup) and how often the
    // channel has changed source.
    std::atomic<int32_t>      active_source{0};
    std::atomic<uint64_t>     source_switches{0};
    // A source run on behalf of another channel (a backup or the first source of a channel
    // with backups) counts into this record instead of its channel's, and starts no recorder.
    InputHealth*              feed_health = nullptr;

    ChannelRecord() = default;
    ~ChannelRecord();
    ChannelRecord(const ChannelRecord&) = delete;
    ChannelRecord& operator=(const ChannelRecord&) = delete;

    std::shared_ptr<RealBuffer> Buffer() const;
    void SetBuffer(std::shared_ptr<RealBuffer> buffer);
    SourceRecord* FirstSource() const { return sources.empty() ? nullptr : sources.front().get(); }

private:
    mutable std::mutex          buffer_mutex_;
    std::shared_ptr<RealBuffer> real_buffer_;
};

// One loaded table. Published whole: readers hold the table they took (and with it every
// record) for as long as they use it; a reload publishes a new one.
struct ChannelTable {
    std::vector<std::unique_ptr<ChannelRecord>> channels;
    uint64_t load_tick = 0;                       // playlist epoch of directory channels
    int32_t Count() const { return static_cast<int32_t>(channels.size()); }
};

// The published table (never null; empty before the first load).
std::shared_ptr<ChannelTable> CurrentChannels();
// Loads the channel file. 0 when no file could be read, an old file holds no channel or a
// name in it cannot be resolved; 1 otherwise (also for a file without channels).
[[nodiscard]] int LoadChannelTable(bool reload);
// Drops the table at shutdown (readers still holding it keep it until they let go).
void FreeChannelTable();
// Fills channel (its src, sources and program count) from a source as channel_definition.xml
// writes it; the program count, 0 when the source is not usable.
int ParseChannelSource(std::string_view src, ChannelRecord& channel);
// Fills a directory channel from the folder; the number of files.
int ScanVideoFolder(const char* folder, ChannelRecord& channel);
// Rewrites "channel_definition.xml" from the table. 1, or 0 when the temporary file failed.
int WriteChannelDefinitionFile(const ChannelTable& table);
// A source address as anyone but root may see it: the user name and password before the
// host ("scheme://user:password@host...", any scheme) become "***". Everything else is kept.
std::string MaskSourceCredentials(std::string_view src);
// The channel number of a live request path: the digits between the last "/" before ".ch"
// and ".ch"; 1 when the path holds no ".ch".
int ChannelNumberOf(const char* path);
// Held around every rewrite of "channel_definition.xml" and around each edit's whole
// read-modify-write (channels/channel_editing.h), so that no edit is lost to another.
extern CriticalSection g_channel_file_lock;

// The further sources of a channel element as written in its backup="..." attribute:
// blank-separated, at most kMaxBackupSources, each cut to kChannelSrcSize.
std::vector<std::string> SplitBackupSources(std::string_view text);
// The channel's extra attributes (backup=, merge=, ondemand=) as they are written after its
// src, img and rec_folder, each with its leading blank; "" for a channel without them.
std::string ExtraChannelAttributes(const std::vector<std::string>& backups, std::string_view merge, bool on_demand);
// Where attribute name (without '=') of an element starts: its name="..." after a blank or a
// line break (npos when there is none).
std::size_t AttributeAt(std::string_view element, std::string_view name);
// The value of attribute name (without '=') of an element, where it follows a blank; found
// is false when the element has no such attribute or its value has no closing quote.
std::string_view ElementAttribute(std::string_view element, std::string_view name, bool& found);

// The channel count as the streamers see it.
int32_t ChannelCount();
