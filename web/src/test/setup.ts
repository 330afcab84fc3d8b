// Every test file: the waits of findBy… and waitFor get room for a small, busy CI machine
// (the library's 1 s default is shorter than one slow render there).
import { configure } from '@testing-library/react';

configure({ asyncUtilTimeout: 10_000 });
