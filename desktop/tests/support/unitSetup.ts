import 'fake-indexeddb/auto'
import { IDBFactory } from 'fake-indexeddb'
import { beforeEach } from 'vitest'

// Every test starts with empty IndexedDB databases.
beforeEach(() => {
  globalThis.indexedDB = new IDBFactory()
})
