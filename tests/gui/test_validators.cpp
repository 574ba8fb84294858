// File-name validator against the storage service on the test card.
#include <gtest/gtest.h>

#include <string>

#include "applications/services/gui/modules/validators.h"
#include "applications/services/storage/storage.h"
#include "tests/support/kernel_fixture.h"
#include "tests/support/storage_fixture.h"

namespace {

TEST(ValidatorIsFile, RefusesANameThatExistsUnlessItIsTheCurrentOne) {
    kernel_test_run([] {
        Storage* storage = storage_test_start();
        storage_simply_mkdir(storage, EXT_PATH("validator"));
        File* file = storage_file_alloc(storage);
        // Opening for creation is enough to make the name taken; nothing needs to be written. A
        // failed assertion leaves only the lambda, not the whole test.
        ASSERT_TRUE(storage_file_open(file, EXT_PATH("validator/taken.nap"), FSAM_WRITE, FSOM_CREATE_ALWAYS));
        storage_file_close(file);
        storage_file_free(file);

        // Takes the folder, the extension added to each typed name, and the current name that
        // stays allowed.
        ValidatorIsFile* v = validator_is_file_alloc_init(EXT_PATH("validator"), ".nap", "mine");
        // "taken" becomes taken.nap, which exists. "../validator/taken" would lead to that same
        // file, but gets the other message: the form of the name is refused before existence
        // counts.
        struct Case {
            const char* text;
            bool valid;
            const char* error;
        } const cases[] = {
            {"free", true, ""},
            {"taken", false, "This name\nexists!\nChoose\nanother one."},
            {"mine", true, ""}, // its own name, whether or not it exists
            {"taken.nap", true, ""}, // the extension is added: "taken.nap.nap" is free
            {"../validator/taken", false, "Name not\nallowed!\nChoose\nanother one."},
            {"..", false, "Name not\nallowed!\nChoose\nanother one."},
        };
        for(const Case& c : cases) {
            // A new string for each case, so an accepted name must leave it empty and no earlier
            // message can linger.
            RovaString* error = rova_string_alloc();
            EXPECT_EQ(validator_is_file_callback(c.text, error, v), c.valid) << c.text;
            EXPECT_STREQ(rova_string_get_cstr(error), c.error) << c.text;
            rova_string_free(error);
        }
        validator_is_file_free(v);
    });
}

} // namespace
