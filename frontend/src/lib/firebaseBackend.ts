// Remote Config and Storage through the Firebase web SDK.

import { getApp, getApps, initializeApp, type FirebaseApp } from 'firebase/app';
import {
  fetchAndActivate,
  getBoolean,
  getNumber,
  getRemoteConfig,
  getString,
} from 'firebase/remote-config';
import { getDownloadURL, getMetadata, getStorage, ref } from 'firebase/storage';
import { firebaseConfig } from './firebaseConfig';
import type { RemoteBackend, RemoteSource } from './remoteConfig';

function firebaseApp(): FirebaseApp {
  return getApps().length > 0 ? getApp() : initializeApp(firebaseConfig);
}

export const firebaseBackend: RemoteBackend = {
  async open(settings) {
    const app = firebaseApp();
    const rc = getRemoteConfig(app);
    rc.settings.minimumFetchIntervalMillis = settings.minimumFetchIntervalMillis;
    rc.defaultConfig = { ...settings.defaults };
    const storage = getStorage(app);

    const source: RemoteSource = {
      fetchAndActivate: () => fetchAndActivate(rc),
      getString: (key) => getString(rc, key),
      getNumber: (key) => getNumber(rc, key),
      getBoolean: (key) => getBoolean(rc, key),
      async getGeneration(path) {
        const meta = await getMetadata(ref(storage, path));
        return meta.generation;
      },
      getDownloadURL: (path) => getDownloadURL(ref(storage, path)),
    };
    return source;
  },
};
