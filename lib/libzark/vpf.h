/* Pid file: a locked file holding the process id; the single-instance lock. */
#ifndef VPF_H
#define VPF_H

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct vpf_fh;

/* Creates or takes over path, locks it and gives it exactly mode (whatever
 * the umask or the mode an earlier file had). NULL with errno on failure:
 * EAGAIN while another process holds it, or EEXIST with *pidptr set to the
 * holder's pid when pidptr is given and that pid could be read. */
struct vpf_fh *VPF_Open(const char *path, mode_t mode, pid_t *pidptr);
/* Writes this process's pid; on failure the file is released (not freed). */
int VPF_Write(struct vpf_fh *pfh);
/* 0 and *pidptr, or an error number (EINVAL for anything but a positive
 * decimal number filling the file). */
int VPF_ReadPid(const char *path, pid_t *pidptr);
/* 0 while the handle's descriptor still names the file it locked, else EINVAL. */
int VPF_Check(struct vpf_fh *pfh);
/* Removes the file and closes it; frees the handle when freeit is set (also
 * for a handle already released). 0 or -1 with errno. */
int VPF_Release(struct vpf_fh *pfh, int freeit);

/* Outcomes of VPF_Take. */
#define VPF_TAKEN 0        /* *pfh is this process's locked pid file */
#define VPF_HELD 1         /* another process holds the lock */
#define VPF_OPEN_FAILED 2  /* errno tells why */
#define VPF_WRITE_FAILED 3 /* errno tells why; the file was released */
/* A program's single-instance guard: opens and locks path (VPF_Open) and
 * writes this process's pid into it (VPF_Write). */
int VPF_Take(const char *path, mode_t mode, struct vpf_fh **pfh);
/* Which process holds the lock on path: 0 and *pidptr; ESRCH when the file
 * exists but no process holds a write lock on it (instances lock for
 * writing; a read lock names no instance); the error number of open(2) or
 * fcntl(2) otherwise (ENOENT: no file). This is how a program tells whether
 * another runs. Reading the file's text would not do: a pid file left by a
 * killed process names whichever process got the pid next. */
int VPF_Holder(const char *path, pid_t *pidptr);

#ifdef __cplusplus
}
#endif

#endif
