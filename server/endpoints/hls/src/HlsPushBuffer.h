#ifndef HLS_PUSH_BUFFER_H
#define HLS_PUSH_BUFFER_H

// The push buffer of one HLS source: the directory <root>/<source id>/ that an outside encoder
// writes a live HLS stream into (through the web server on port 8080), and that the source's
// input reads back. It creates and removes the source's directory, reads the media playlist, and
// deletes the segments the playlist no longer names (or every file of the stream once the input
// has read it to its end), and keeps the directory within its bounds.
//
// Access: the web server runs as a user of its own (Debian's nginx: www-data) and must write
// where the server (root) made the directories. The root is the server's, owned by root, in the
// web server's group, mode ROOT_MODE (the web server may pass through it, but neither make nor
// remove anything in it); each source directory, and each directory of its local URL, is owned
// by root in the root's group, mode DIR_MODE: the web server writes the stream's files there and
// nobody else can; the set-group-id bit gives every file it writes that group too, and the
// sticky bit keeps it from removing or replacing the directories the server made (only its own
// files). Modes are set explicitly, whatever the umask. The web server makes no directory (no
// create_full_put_path): the encoder writes into the directories the source made, so pushes to a
// source that does not exist fail.
//
// Bounds: every cleaning pass walks the whole directory, however many files it holds. At each
// change of the playlist the files that neither it nor the previous one names and that were
// there at the last change go (playlists excepted; a segment uploaded before the playlist that
// names it stays). Beyond that, a source keeps at most Limits_t::maxFiles files and
// Limits_t::maxBytes bytes: the oldest files (by modification time) beyond them go, the
// playlists just read excepted, at most maxPerPass a pass. Reaching a bound is said once, and
// so is being within the bounds again. The cleaning runs for a push source whether or not its
// input runs (HlsReceive polls it).
//
// Everything below the root is outside input: the source id comes from a record, the playlist
// and the file names from the encoder, and the web server's tree may change while a step runs.
// So every step works from directory descriptors: the root is opened once per step, the source
// directory and each directory below it with O_NOFOLLOW, files are read and deleted relative to
// their directory's descriptor (unlinkat), and no symbolic link is ever followed. Names are
// checked before use: a source id or a playlist line that is empty where a name is needed, "..",
// absolute, or holds a "/" where one name is expected names nothing, and nothing is done with it.
// A playlist larger than MAX_PLAYLIST_BYTES is not read, a line longer than MAX_LINE_LENGTH is
// ignored, and nothing deeper than MAX_DEPTH levels is read or cleaned.
//
// Entries and listed files are both written relative to the source directory, so a playlist in
// a subdirectory ("live/index.m3u8") protects its segments ("live/seg1.ts"). Playlist lines are
// read with CR LF or LF endings, blanks around them trimmed, "./" pieces dropped, a query or
// fragment cut off and percent-encoding decoded, as the web server maps a URI to a file.
//
// One thread at a time (the worker's lock); no lock of its own. Failures are printed (through
// Zu::MyPrintf) when they start, not on every pass.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

class HlsPushBuffer
{
public:
    static constexpr uint64_t MAX_PLAYLIST_BYTES = 1048576;
    static constexpr size_t MAX_LINE_LENGTH = 4096;
    // Nested playlists followed from the media playlist (a master's variant).
    static constexpr unsigned int MAX_NESTING = 4;
    // Directory levels below the source directory that are listed, cleaned or removed.
    static constexpr unsigned int MAX_DEPTH = 16;
    // Files one source keeps at most, and GetAllFilesInPath lists at most.
    static constexpr size_t MAX_FILES = 100000;
    // Bytes one source keeps at most unless MAX_MB_VARIABLE says otherwise: 4 GiB, about 18
    // minutes of a 30 Mbit/s stream.
    static constexpr uint64_t DEFAULT_MAX_BYTES = 4ULL << 30;
    static constexpr size_t MAX_DELETIONS_PER_PASS = 65536;
    static constexpr const char* MAX_MB_VARIABLE = "QOR_HLS_PUSH_MAX_MB";
    // The web server's group (Debian's nginx and Apache run as www-data).
    static constexpr const char* GROUP_VARIABLE = "QOR_HLS_PUSH_GROUP";
    static constexpr const char* DEFAULT_GROUP = "www-data";
    static constexpr mode_t ROOT_MODE = 02750;
    static constexpr mode_t DIR_MODE = 03770;

    struct Limits_t
    {
        uint64_t maxBytes = DEFAULT_MAX_BYTES;
        uint64_t maxFiles = MAX_FILES;
        // The oldest files one pass can delete to keep the bounds; a directory further over
        // them is brought within them over the next passes.
        size_t maxPerPass = MAX_DELETIONS_PER_PASS;
    };
    // The defaults, with MAX_MB_VARIABLE (megabytes) when it is set to a number.
    static Limits_t LimitsFromEnvironment();

    // Prepares the root at start-up, while no source exists: makes it (not its parents) unless
    // it exists, gives it `group` (the process's own group, said in a line, when there is no
    // such group) and ROOT_MODE, and removes what an earlier run left below it, which no source
    // would ever clean. False, with a line, when the root cannot be made or opened.
    static bool PrepareRoot(const std::string& root, const std::string& group);
    // The group named by GROUP_VARIABLE, else DEFAULT_GROUP.
    static std::string GroupFromEnvironment();

    HlsPushBuffer(const std::string& root, const std::string& sourceId);

    void SetLimits(const Limits_t& limits)
    {
        m_Limits = limits;
    }

    // One path component: not empty, not "." or "..", no "/" or NUL, at most 255 bytes.
    static bool IsValidName(const std::string& name);
    // A relative path to its names, "." and empty pieces dropped; false for an absolute path, a
    // ".." or any other unusable piece, or no name at all.
    static bool SplitRelative(const std::string& path, std::vector<std::string>& names);
    // The number of `separator` characters in the text.
    static uint64_t GetUserFolderCount(const std::string& text, char separator);
    // The n-th directory piece (counted from 1, with its trailing separator) of the directory
    // part of the text; the text after the last separator when n is beyond the pieces; empty for
    // n 0.
    static std::string GetUserFolderString(const std::string& text, char separator, uint64_t n);

    // True when the source id can name a directory below the root.
    bool IsUsable() const
    {
        return m_Usable;
    }

    // Creates <root>/<id>/ unless it exists; then, for a newly made one, the directory pieces of
    // `url` (its path when it is a URL), each directly below it; and in any case the directories
    // of `localUrl` (the playlist's path), one within the other. Every directory gets the root's
    // group and DIR_MODE, also one that was there.
    void CreateSourceDir(const std::string& url, const std::string& localUrl = std::string());
    // Removes <root>/<id> and everything below it, and forgets what the cleaning knew of it;
    // links are removed, never followed.
    void DeleteSourceDir();
    bool SourceDirExists() const;

    // Reads the playlist at `relative` (below the source directory): the segment lines, relative
    // to the source directory; the first nested playlist is followed and its segments replace
    // what was read before it. False, with `entries` untouched, when it cannot be read.
    bool ParseMediaPlaylist(const std::string& relative, std::vector<std::string>& entries);
    // The regular files below the directory `relative` ("" for the source directory), relative to
    // the source directory, appended to `files`; false when the directory cannot be opened or
    // holds more than can be listed.
    bool GetAllFilesInPath(const std::string& relative, std::vector<std::string>& files);
    // Deletes one regular file below the source directory; false when it is not one (a link is
    // not followed, a directory stays).
    bool DeleteFile(const std::string& relative);

    // A status poll with the playlist at `playlist`: the first reading only remembers the
    // entries and the files; each change of them deletes every file of the source directory that
    // neither the new nor the previous playlist names and that was already there at the last
    // reading (playlists, names ending in ".m3u8", stay; a segment uploaded ahead of the playlist
    // naming it is not taken for a stray). Then, whether or not the playlist could be read (an
    // empty `playlist` reads none), the bounds are kept.
    void CleanUnused(const std::string& playlist);
    // The stream was read to its end: deletes every regular file below the playlist's directory,
    // playlists included; directories stay.
    void CleanPlayed(const std::string& playlist);

    const std::vector<std::string>& GetCurrentEntries() const
    {
        return m_Current;
    }
    const std::vector<std::string>& GetPreviousEntries() const
    {
        return m_Previous;
    }

private:
    class Fd;
    struct Aged_t;
    class Oldest;
    typedef std::function<void(int dirFd, const std::string& name, const std::string& relative, const struct stat& info)>
        Visit_f;

    // The source directory (or a directory below it) opened without following links.
    bool OpenSourceDir(Fd& fd) const;
    bool OpenDirBelow(const std::vector<std::string>& names, size_t count, Fd& fd) const;
    bool ReadFile(const std::vector<std::string>& names, std::string& text);
    bool ParseNested(const std::vector<std::string>& names, std::vector<std::string>& entries, unsigned int nesting);
    // Calls `visit` for every regular file below the directory, however many; false when a level
    // beyond MAX_DEPTH was left unread. `visit` may delete the file it is given.
    static bool Walk(int dirFd, const std::string& prefix, unsigned int depth, const Visit_f& visit);
    static bool RemoveTree(int dirFd, unsigned int depth);
    void CleanUnusedPass(const std::string& playlist);
    // Deletes the oldest files while the directory is over a bound; says so on the edges.
    void KeepWithinBounds(uint64_t files, uint64_t bytes, Oldest& oldest);
    // Prints the message unless it was printed since the last cleaning pass (BeginPass to
    // EndPass) without any problem: one pass may meet several problems (a missing directory
    // fails the playlist's read and the listing alike), each said once while they last. At most
    // MAX_PROBLEMS_KEPT are remembered, the oldest forgotten first.
    void Problem(const std::string& message);
    void BeginPass();
    void EndPass();

    const std::string m_Root;
    const std::string m_Id;
    const bool m_Usable;
    Limits_t m_Limits;
    std::vector<std::string> m_Current;
    std::vector<std::string> m_Previous;
    // The files there at the last change of the playlist (at most maxFiles of them).
    std::unordered_set<std::string> m_Listed;
    // The playlists the last reading read (never deleted to keep a bound).
    std::vector<std::string> m_Read;
    std::vector<std::string> m_Reading;
    bool m_OverBound = false;
    static constexpr size_t MAX_PROBLEMS_KEPT = 16;
    std::vector<std::string> m_SaidProblems;
    bool m_PassHadProblem = false;
};

#endif
