import type { Frame } from '../frame';
import { categoryLabel, templateTexts } from '../i18n/templates';
import { Modal } from '../Modal';
import { FolderForm } from './FolderForm';
import type { TasksModel } from './TasksView';

export function TemplatePicker({ frame, model }: { frame: Frame; model: TasksModel }) {
  const { t, lang } = frame;
  const chosen = model.tplForm;

  if (chosen) {
    const texts = templateTexts(chosen.tpl, lang);
    return (
      // A layer of its own, so that its first field takes the focus the button that led here had.
      <Modal key="form" label={t('tpl.newTitle', { name: texts.name })} wide onClose={model.closePicker}>
        <div className="modal-head">
          <div>
            <h3 className="modal-title">{t('tpl.newTitle', { name: texts.name })}</h3>
            <div className="hint">{texts.description}</div>
          </div>
          <button type="button" className="mwk-btn mwk-btn-secondary mwk-btn-sm" onClick={model.backToGrid}>
            {t('tpl.back')}
          </button>
        </div>
        <div className="label">{t('tpl.whatItDoes')}</div>
        <ul className="use-cases">
          {texts.use_cases.map((u) => (
            <li key={u}>{u}</li>
          ))}
        </ul>
        <FolderForm
          frame={frame}
          values={chosen}
          onChange={(v) => model.setTplForm({ ...chosen, ...v })}
          error={model.formError}
          onBrowse={(f) => void model.browse(f)}
          onSubmit={() => void model.submitTemplate(texts.name)}
          submitLabel={t('tpl.create')}
          cancelLabel={t('tpl.backToList')}
          onCancel={model.backToGrid}
        />
      </Modal>
    );
  }

  const categories: { id: string; label: string }[] = [];
  for (const tpl of model.templates) {
    if (!categories.some((c) => c.id === tpl.category)) {
      categories.push({ id: tpl.category, label: categoryLabel(tpl.category, tpl.category_name, lang) });
    }
  }
  const shown = model.templates.filter((tpl) => model.category === 'all' || tpl.category === model.category);

  return (
    <Modal key="grid" label={t('tpl.modalTitle')} wide onClose={model.closePicker}>
      <div className="modal-head">
        <div>
          <h3 className="modal-title">{t('tpl.modalTitle')}</h3>
          <div className="hint">{t('tpl.modalHint')}</div>
        </div>
        <button type="button" className="mwk-btn mwk-btn-secondary mwk-btn-sm" onClick={model.closePicker}>
          {t('tpl.close')}
        </button>
      </div>
      <div className="category-bar" role="group">
        {[{ id: 'all', label: t('tpl.catAll') }, ...categories].map((c) => (
          <button
            key={c.id}
            type="button"
            data-category={c.id}
            aria-pressed={model.category === c.id}
            className={`category${model.category === c.id ? ' active' : ''}`}
            onClick={() => model.setCategory(c.id)}
          >
            {c.label}
          </button>
        ))}
      </div>
      <div className="template-grid">
        {shown.length === 0 && <div className="hint grid-empty">{t('tpl.loadFailEmpty')}</div>}
        {shown.map((tpl) => {
          const texts = templateTexts(tpl, lang);
          return (
            <div key={tpl.id} className="template-card" data-template={tpl.id}>
              <strong>{texts.name}</strong>
              <div className="badges">
                {texts.tags.map((tag) => (
                  <span key={tag} className="badge">
                    {tag}
                  </span>
                ))}
              </div>
              <p className="template-desc">{texts.description}</p>
              <div className="label">{t('tpl.whenToUse')}</div>
              <ul className="use-cases">
                {texts.use_cases.map((u) => (
                  <li key={u}>{u}</li>
                ))}
              </ul>
              <div className="right">
                <button
                  type="button"
                  className="mwk-btn mwk-btn-secondary mwk-btn-sm"
                  onClick={() => model.chooseTemplate(tpl)}
                >
                  {t('tpl.use')}
                </button>
              </div>
            </div>
          );
        })}
        {model.category === 'all' && (
          <div className="template-card blank-card" data-template="">
            <strong>{t('tpl.blankName')}</strong>
            <div className="badges">
              <span className="badge">{t('tpl.blankTag')}</span>
            </div>
            <p className="template-desc">{t('tpl.blankDesc')}</p>
            <div className="right">
              <button
                type="button"
                className="mwk-btn mwk-btn-secondary mwk-btn-sm"
                onClick={() => {
                  model.closePicker();
                  model.openBlankForm();
                }}
              >
                {t('tpl.blankBtn')}
              </button>
            </div>
          </div>
        )}
      </div>
    </Modal>
  );
}
