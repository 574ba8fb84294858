/*
 * Builds paths in the state folder, replaces files there as a whole and reads them back. A write
 * fills a temporary file beside the target and renames it over the old one, so the target's name
 * never leads to half-written data. Both readers open through the same check for a regular file
 * and loop over short reads; one takes whatever fits, the other insists on an exact length.
 */
#include "targets/host/hal/state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "targets/host/hal/board.h"

extern "C" {

bool host_state_path(char* out, size_t size, const char* name) {
    const char* dir = host_board_config()->state_dir;
    if(dir[0] == '\0') return false;
    const int length = snprintf(out, size, "%s/%s", dir, name);
    // snprintf returns the length without the terminator, so a result equal to `size` is already
    // cut: 8 bytes hold 7 characters.
    return length > 0 && static_cast<size_t>(length) < size;
}

bool host_state_write_atomic(const char* path, const uint8_t* data, size_t size) {
    char temp[HOST_PATH_SIZE];
    const int length = snprintf(temp, sizeof(temp), "%s.tmp", path);
    if(length <= 0 || static_cast<size_t>(length) >= sizeof(temp)) return false;

    // A fresh file: whatever lay there (a FIFO, a link) is neither opened nor followed.
    unlink(temp);
    const int fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if(fd < 0) return false;
    // The umask can clear bits of the mode given to open; this sets it exactly.
    bool ok = fchmod(fd, 0600) == 0;
    size_t done = 0;
    while(ok && done < size) {
        const ssize_t written = write(fd, data + done, size - done);
        if(written < 0 && errno == EINTR) continue;
        if(written <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(written);
    }
    // The data must reach the disk before the rename, or a power cut could leave the name on an
    // incomplete file.
    ok = ok && fsync(fd) == 0;
    // close stands first so that it runs even after a failed write.
    ok = (close(fd) == 0) && ok;
    ok = ok && rename(temp, path) == 0;
    if(!ok) {
        const int saved = errno;
        unlink(temp);
        errno = saved;
        return false;
    }

    // The rename itself must reach the disk too.
    char dir[HOST_PATH_SIZE];
    snprintf(dir, sizeof(dir), "%s", path);
    char* slash = strrchr(dir, '/');
    if(slash) {
        *slash = '\0';
        // For "/name" the cut leaves an empty string, hence the root. A failure from here on does
        // not change the result, as the new file is already in place.
        const int dir_fd = open(dir[0] ? dir : "/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if(dir_fd >= 0) {
            fsync(dir_fd);
            close(dir_fd);
        }
    }
    return true;
}

int host_state_open_regular(const char* path) {
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if(fd < 0) return -1;
    struct stat st;
    if(fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        fprintf(stderr, "nimbal-sim: %s is not a regular file: not read\n", path);
        errno = EINVAL;
        return -1;
    }
    // Reads of a regular file never wait; the flag only kept the open from it.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

bool host_state_keep_damaged(const char* path) {
    char kept[HOST_PATH_SIZE];
    const int length = snprintf(kept, sizeof(kept), "%s.damaged", path);
    if(length <= 0 || static_cast<size_t>(length) >= sizeof(kept)) return false;
    return rename(path, kept) == 0;
}

ssize_t host_state_read(const char* path, uint8_t* data, size_t capacity) {
    const int fd = host_state_open_regular(path);
    if(fd < 0) return -1;
    size_t done = 0;
    while(done < capacity) {
        const ssize_t got = read(fd, data + done, capacity - done);
        if(got < 0 && errno == EINTR) continue;
        if(got < 0) {
            close(fd);
            return -1;
        }
        // A file shorter than `capacity` is no error; a longer one is cut without notice.
        if(got == 0) break;
        done += static_cast<size_t>(got);
    }
    close(fd);
    return static_cast<ssize_t>(done);
}

bool host_state_read_exact(const char* path, uint8_t* data, size_t size) {
    uint8_t probe[1];
    const int fd = host_state_open_regular(path);
    if(fd < 0) return false;
    size_t done = 0;
    bool ok = true;
    while(done < size) {
        const ssize_t got = read(fd, data + done, size - done);
        if(got < 0 && errno == EINTR) continue;
        if(got <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(got);
    }
    // Probes for the end of the file: with `size` 16, a 17-byte file yields one more byte here and
    // is refused.
    if(ok && read(fd, probe, 1) != 0) ok = false;
    close(fd);
    return ok;
}

} // extern "C"
