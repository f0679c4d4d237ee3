#ifndef HLS_PUSH_BUFFER_H
#define HLS_PUSH_BUFFER_H

// The push buffer of one HLS source: the directory <root>/<source id>/ that an outside encoder
// writes a live HLS stream into (through the web server on port 8080), and that the source's
// input reads back. It creates and removes the source's directory, reads the media playlist, and
// deletes the segments the playlist no longer names (or every file of the stream once the input
// has read it to its end).
//
// Everything below the root is outside input: the source id comes from a record, the playlist
// and the file names from the encoder, and the web server's tree may change while a step runs.
// So every step works from directory descriptors: the root is opened once per step, the source
// directory and each directory below it with O_NOFOLLOW, files are read and deleted relative to
// their directory's descriptor (unlinkat), and no symbolic link is ever followed. Names are
// checked before use: a source id or a playlist line that is empty where a name is needed, "..",
// absolute, or holds a "/" where one name is expected names nothing, and nothing is done with it.
// A playlist larger than MAX_PLAYLIST_BYTES is not read, a line longer than MAX_LINE_LENGTH is
// ignored, and listing stops (deleting nothing) beyond MAX_FILES files or MAX_DEPTH levels.
//
// Entries and listed files are both written relative to the source directory, so a playlist in
// a subdirectory ("live/index.m3u8") protects its segments ("live/seg1.ts"). Playlist lines are
// read with CR LF or LF endings, blanks around them trimmed, "./" pieces dropped, a query or
// fragment cut off and percent-encoding decoded, as the web server maps a URI to a file.
//
// One thread at a time (the worker's lock); no lock of its own. Failures are printed (through
// Zu::MyPrintf) when they start, not on every pass.

#include <cstddef>
#include <cstdint>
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
    // Directory levels below the source directory that are listed or removed.
    static constexpr unsigned int MAX_DEPTH = 16;
    static constexpr size_t MAX_FILES = 100000;

    HlsPushBuffer(const std::string& root, const std::string& sourceId);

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
    // `url` (its path when it is a URL), each directly below it.
    void CreateSourceDir(const std::string& url);
    // Removes <root>/<id> and everything below it; links are removed, never followed.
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
    // naming it is not taken for a stray).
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

    // The source directory (or a directory below it) opened without following links.
    bool OpenSourceDir(Fd& fd) const;
    bool OpenDirBelow(const std::vector<std::string>& names, size_t count, Fd& fd) const;
    bool ReadFile(const std::vector<std::string>& names, std::string& text);
    bool ParseNested(const std::vector<std::string>& names, std::vector<std::string>& entries, unsigned int nesting);
    bool ListInto(int dirFd, const std::string& prefix, unsigned int depth, std::vector<std::string>& files);
    bool RemoveTree(int dirFd, unsigned int depth);
    void CleanUnusedPass(const std::string& playlist);
    // The files below the source directory now, as the next change's candidates for deletion.
    void RememberListing();
    // Prints the message when it differs from the last problem printed; a cleaning pass
    // (BeginPass to EndPass) without any problem forgets the last one.
    void Problem(const std::string& message);
    void BeginPass();
    void EndPass();

    const std::string m_Root;
    const std::string m_Id;
    const bool m_Usable;
    std::vector<std::string> m_Current;
    std::vector<std::string> m_Previous;
    std::unordered_set<std::string> m_Listed;
    std::string m_LastProblem;
    bool m_PassHadProblem = false;
};

#endif
