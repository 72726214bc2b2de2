/*
 * Reads the bind password from a file or from the controlling terminal into a string the caller
 * owns. Both readers collect bytes until the input ends, or at the terminal until a newline,
 * repeat a read that a signal interrupted, and let one helper remove the line end. On failure they
 * return false with a finished message in *err for the caller to print. No state is kept between
 * calls.
 */
#include "password.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zylldap {

namespace {

// The LF has to go first so that a CR before it becomes the last character: "secret\r\n" gives
// "secret", while "secret\n\n" keeps one LF.
void strip_line_end(std::string *s) {
    if (!s->empty() && s->back() == '\n') s->pop_back();
    if (!s->empty() && s->back() == '\r') s->pop_back();
}

}  // namespace

bool password_from_file(const char *path, std::string *pw, std::string *err) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *err = std::string("cannot open password file ") + path + ": " + strerror(errno);
        return false;
    }
    struct stat st;
    // Opening a directory read-only succeeds, so it has to be recognised here.
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        *err = std::string("cannot read password file ") + path + ": " + strerror(EISDIR);
        close(fd);
        return false;
    }
    if (fstat(fd, &st) == 0 && (st.st_mode & S_IROTH) != 0)
        fprintf(stderr, "zylldap: warning: every user of this machine may read the password file %s (chmod o-r %s)\n",
                path, path);
    pw->clear();
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *err = std::string("cannot read password file ") + path + ": " + strerror(errno);
            close(fd);
            return false;
        }
        if (n == 0) break;
        pw->append(buf, (size_t)n);
    }
    close(fd);
    explicit_bzero(buf, sizeof buf);
    strip_line_end(pw);
    return true;
}

bool password_from_terminal(std::string *pw, std::string *err) {
    int fd = open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        *err = std::string("cannot prompt for the password: ") + strerror(errno);
        return false;
    }
    struct termios saved, quiet;
    // If the settings cannot be read they are neither changed nor restored, and the prompt goes on
    // regardless.
    bool restore = tcgetattr(fd, &saved) == 0;
    if (restore) {
        quiet = saved;
        quiet.c_lflag &= ~(tcflag_t)(ECHO | ECHONL);
        // In canonical mode the terminal handles the erase keys, so the loop below receives
        // finished lines only.
        quiet.c_lflag |= ICANON;
        tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    const char prompt[] = "Enter LDAP password: ";
    (void)!write(fd, prompt, sizeof prompt - 1);
    pw->clear();
    bool ok = true;
    for (;;) {
        char c;
        ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *err = std::string("cannot read the password: ") + strerror(errno);
            // Leaves the loop instead of returning, so that the echo is restored and the
            // descriptor closed below.
            ok = false;
            break;
        }
        if (n == 0 || c == '\n') break;
        pw->push_back(c);
    }
    if (restore) tcsetattr(fd, TCSAFLUSH, &saved);
    (void)!write(fd, "\n", 1);
    close(fd);
    strip_line_end(pw);
    return ok;
}

}  // namespace zylldap
