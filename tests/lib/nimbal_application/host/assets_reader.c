/* Reads one of its own assets through "/assets", as a running package sees them. */
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

typedef struct Storage Storage;
typedef struct File File;

/* Declared by hand instead of through firmware headers, so each function stays an undefined symbol
   in the object until the loader resolves it by name. */
extern void* rova_record_open(const char* name);
extern void rova_record_close(const char* name);
extern File* storage_file_alloc(Storage* storage);
extern bool storage_file_open(File* file, const char* path, int access_mode, int open_mode);
extern size_t storage_file_read(File* file, void* buffer, size_t size);
extern bool storage_file_close(File* file);
extern void storage_file_free(File* file);

enum { AccessRead = 1, OpenExisting = 1 };

static char text[32];

int32_t package_main(void* args) {
    (void)args;
    Storage* storage = rova_record_open("storage");
    File* file = storage_file_alloc(storage);
    /* Stays -1 when the open fails, so the length check at the end turns that into a -1 result. */
    int32_t read = -1;
    if(storage_file_open(file, "/assets/top.txt", AccessRead, OpenExisting)) {
        /* One byte less than the buffer, so the zeroed static array keeps a terminating NUL. */
        read = (int32_t)storage_file_read(file, text, sizeof(text) - 1);
    }
    /* Close and free also run after a failed open. */
    storage_file_close(file);
    storage_file_free(file);
    rova_record_close("storage");
    /* "first asset\n" */
    return read == 12 && text[0] == 'f' && text[10] == 't' ? 1 : -1;
}
